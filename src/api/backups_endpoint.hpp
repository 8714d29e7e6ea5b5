#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/api_error.hpp"
#include "api/router.hpp"
#include "backup/limits.hpp"
#include "config/ids.hpp"

namespace sarovel::manager {
class Manager;
}

namespace sarovel::api {

// GET /api/v1/instances/{id}/backups: 200 {"backups": [summaries]}, or the operation-failure answer.
boost::asio::awaitable<JsonResponse> list_backups(std::shared_ptr<manager::Manager> manager,
                                                  config::Uuid instance_id);

// DELETE /api/v1/instances/{id}/backups/{backup_id}: 200 {"ok": true}, or the operation-failure answer.
boost::asio::awaitable<JsonResponse> delete_backup(std::shared_ptr<manager::Manager> manager,
                                                   config::Uuid instance_id, config::Uuid backup_id,
                                                   backup::BackupOptions options = {});

// The route handlers of the two.
boost::asio::awaitable<http::Response> list_backups_route(RouteContext& context);
boost::asio::awaitable<http::Response> delete_backup_route(RouteContext& context);

}  // namespace sarovel::api
