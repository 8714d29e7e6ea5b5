#include "api/backups_endpoint.hpp"

#include "config/ids.hpp"
#include "maintenance/snapshot_endpoints.hpp"
#include "manager/manager.hpp"

namespace sarovel::api {

boost::asio::awaitable<http::Response> list_backups_route(RouteContext& context) {
  co_return to_http(co_await maintenance::list_backups(context.state.manager,
                                                       config::Uuid::parse(context.params.at(0))));
}

boost::asio::awaitable<http::Response> delete_backup_route(RouteContext& context) {
  co_return to_http(co_await maintenance::delete_backup(context.state.manager,
                                                        config::Uuid::parse(context.params.at(0)),
                                                        config::Uuid::parse(context.params.at(1))));
}

}  // namespace sarovel::api
