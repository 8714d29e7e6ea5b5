#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/response.hpp"
#include "config/config.hpp"
#include "config/records.hpp"

namespace sarovel::manager {
class Manager;
}

namespace sarovel::api {

inline constexpr std::size_t AUDIT_LIST_LIMIT = 200;

// One element of the instance list, as copied from the manager's tables.
struct ListedInstance {
  config::Instance instance;
  std::string_view status;  // one of the fixed status texts
  std::optional<pid_t> pid;
  std::optional<std::string> started_at;
  std::optional<std::string> error;
  bool owner_code_available = false;
};

// GET /api/v1/instances: every instance with its derived status and live process facts, ascending id.
http::Response list_instances(manager::Manager& manager);
// The registry, process and error tables copied as one snapshot (the three locks are held only for the
// copy), ascending id; owner_code_available is left false.
std::vector<ListedInstance> snapshot_instances(manager::Manager& manager);
// The list answer's JSON text: {"instances":[...]}, each element's keys in byte order.
std::string instance_list_text(const config::Config& config, const std::vector<ListedInstance>& items);
// GET /api/v1/status: the fixed configuration of the host.
JsonResponse host_status(const manager::Manager& manager);
// GET /api/v1/audit: the newest 200 audit entries, newest first.
JsonResponse list_audit(manager::Manager& manager);
// GET /api/v1/releases: the release catalog, newest first.
JsonResponse list_releases(const manager::Manager& manager);
// POST /api/v1/tls/reload: reads the configured certificate and key again and serves them to new connections.
boost::asio::awaitable<JsonResponse> reload_tls(std::shared_ptr<manager::Manager> manager);

}  // namespace sarovel::api
