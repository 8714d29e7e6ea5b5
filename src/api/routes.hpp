#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/router.hpp"
#include "http/server.hpp"

namespace sarovel::config {
struct Config;
}

namespace sarovel::api {

// The route table of the management listener, in registration order: the console, health, and the JSON API
// under /api/v1.
std::vector<Route> api_routes();

// Expected Host and Origin and the TLS flag, from the configuration the manager was opened with.
ListenerIdentity listener_identity(const config::Config& config);

// The router around `state` with the full route table.
std::shared_ptr<const Router> make_router(ApiState state, ListenerIdentity identity);

// The one router of a run: the route table around the shared Manager, with authentication state copied from
// its configuration (a token rotated later is seen at the next start).
std::shared_ptr<const Router> build_router(std::shared_ptr<manager::Manager> manager);

// The server's request handler for a router; the router lives as long as the handler.
http::Handler router_handler(std::shared_ptr<const Router> router);

}  // namespace sarovel::api
