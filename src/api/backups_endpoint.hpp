#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/router.hpp"

namespace sarovel::api {

// GET /api/v1/instances/{id}/backups.
boost::asio::awaitable<http::Response> list_backups_route(RouteContext& context);
// DELETE /api/v1/instances/{id}/backups/{backup_id}.
boost::asio::awaitable<http::Response> delete_backup_route(RouteContext& context);

}  // namespace sarovel::api
