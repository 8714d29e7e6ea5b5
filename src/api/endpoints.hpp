#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/response.hpp"

namespace sarovel::manager {
class Manager;
}

namespace sarovel::api {

inline constexpr std::size_t AUDIT_LIST_LIMIT = 200;

// GET /api/v1/instances: every instance with its derived status and live process facts, ascending id.
JsonResponse list_instances(manager::Manager& manager);
// GET /api/v1/status: the fixed configuration of the host.
JsonResponse host_status(const manager::Manager& manager);
// GET /api/v1/audit: the newest 200 audit entries, newest first.
JsonResponse list_audit(manager::Manager& manager);
// GET /api/v1/releases: the release catalog, newest first.
JsonResponse list_releases(const manager::Manager& manager);
// POST /api/v1/tls/reload: reads the configured certificate and key again and serves them to new connections.
boost::asio::awaitable<JsonResponse> reload_tls(std::shared_ptr<manager::Manager> manager);

}  // namespace sarovel::api
