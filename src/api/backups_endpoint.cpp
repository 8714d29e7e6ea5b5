/*
 * Answers the two backup requests of one instance: listing its snapshot summaries and deleting one
 * snapshot. Each handler runs its maintenance call inside answer(), so any failure other than
 * cancellation becomes the fixed 409 answer. The route functions take the ids from the route's
 * path parameters, parse them and convert the JSON answer to an HTTP response.
 */
#include "api/backups_endpoint.hpp"

#include <utility>
#include <vector>

#include "api/handler_support.hpp"
#include "maintenance/snapshots.hpp"
#include "manager/manager.hpp"

namespace sarovel::api {

boost::asio::awaitable<JsonResponse> list_backups(std::shared_ptr<manager::Manager> manager,
                                                  config::Uuid instance_id) {
  // Capturing by reference works because answer() is awaited before list_backups returns, so
  // manager and instance_id outlive the lambda.
  co_return co_await answer([&]() -> boost::asio::awaitable<JsonResponse> {
    std::vector<nlohmann::json> summaries =
        co_await maintenance::list_snapshot_summaries(manager, instance_id);
    co_return JsonResponse{200, nlohmann::json{{"backups", std::move(summaries)}}};
  });
}

boost::asio::awaitable<JsonResponse> delete_backup(std::shared_ptr<manager::Manager> manager,
                                                   config::Uuid instance_id, config::Uuid backup_id,
                                                   backup::BackupOptions options) {
  co_return co_await answer([&]() -> boost::asio::awaitable<JsonResponse> {
    co_await maintenance::delete_snapshot(manager, instance_id, backup_id, std::move(options));
    co_return ok_response();
  });
}

boost::asio::awaitable<http::Response> list_backups_route(RouteContext& context) {
  co_return to_http(co_await list_backups(context.state.manager, config::Uuid::parse(context.params.at(0))));
}

boost::asio::awaitable<http::Response> delete_backup_route(RouteContext& context) {
  // No options are passed here, so the route deletes with a default-constructed BackupOptions.
  co_return to_http(co_await delete_backup(context.state.manager, config::Uuid::parse(context.params.at(0)),
                                           config::Uuid::parse(context.params.at(1))));
}

}  // namespace sarovel::api
