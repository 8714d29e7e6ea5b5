#include "api/endpoints.hpp"

#include <sys/stat.h>

#include <exception>

#include "config/releases.hpp"
#include "config/storage.hpp"
#include "core/version.hpp"
#include "http/tls.hpp"
#include "manager/handler_support.hpp"
#include "manager/handlers.hpp"
#include "manager/manager.hpp"

namespace sarovel::api {
namespace {

// Links followed; any error (missing, a directory, unreadable) counts as "no code".
bool is_code_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string endpoint_of(const config::Config& config, const config::Instance& instance) {
  return std::string(config.tls ? "https" : "http") + "://" + config.domain + ":" +
         std::to_string(instance.ports.https);
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

JsonResponse list_instances(manager::Manager& manager) {
  nlohmann::json instances = nlohmann::json::array();
  // One consistent snapshot: registry, then processes, then error texts, all held while the list is built.
  auto disk = manager.state.lock();
  auto processes = manager.processes.lock();
  auto errors = manager.errors.lock();
  for (const auto& [id, instance] : disk->instances) {
    const auto runtime = processes->find(id);
    const auto error = errors->find(id);
    const bool has_runtime = runtime != processes->end();
    nlohmann::json pid = nullptr;
    if (has_runtime && runtime->second.process) pid = runtime->second.process.id();
    instances.push_back(nlohmann::json{
        {"instance", config::instance_to_value(instance)},
        {"endpoint", endpoint_of(manager.config, instance)},
        {"status", std::string(manager::instance_status(instance, *processes, *errors))},
        {"pid", pid},
        {"started_at", optional_text(has_runtime ? std::optional(runtime->second.started_at) : std::nullopt)},
        {"error", optional_text(error != errors->end() ? std::optional(error->second) : std::nullopt)},
        {"owner_code_available", is_code_file(config::instance_dir(manager.data_dir, id) / "setup-code.txt")},
    });
  }
  return JsonResponse{200, {{"instances", std::move(instances)}}};
}

JsonResponse host_status(const manager::Manager& manager) {
  const config::Config& config = manager.config;
  return JsonResponse{
      200,
      {{"version", VERSION},
       {"domain", config.domain},
       {"tls", config.tls.has_value()},
       {"development", config.development},
       // The manager runs on Linux here; naming another platform would mislead administrators.
       {"platform", "linux"},
       {"max_instances", config.max_instances},
       {"ports",
        {{"https", config::port_range_to_value(config.https_ports)},
         {"backend", config::port_range_to_value(config.backend_ports)},
         {"turn", config::port_range_to_value(config.relay_ports)},
         {"media", config::port_range_to_value(config.media_ports)},
         {"media_block", config.media_block}}}}};
}

JsonResponse list_audit(manager::Manager& manager) {
  std::vector<config::Audit> newest;
  {
    auto disk = manager.state.lock();
    const auto& audit = disk->audit;
    const std::size_t count = std::min(audit.size(), AUDIT_LIST_LIMIT);
    newest.assign(audit.rbegin(), audit.rbegin() + static_cast<std::ptrdiff_t>(count));
  }
  nlohmann::json events = nlohmann::json::array();
  for (const config::Audit& entry : newest) {
    events.push_back(
        nlohmann::json{{"action", entry.action},
                       {"at", entry.at},
                       {"instance", entry.instance ? nlohmann::json(entry.instance->to_string()) : nullptr},
                       {"outcome", entry.outcome}});
  }
  return JsonResponse{200, {{"events", std::move(events)}}};
}

JsonResponse list_releases(const manager::Manager& manager) {
  try {
    return JsonResponse{200, config::releases_to_value(config::list_releases(manager.data_dir))};
  } catch (...) {
    return manager::operation_failed(std::current_exception());
  }
}

boost::asio::awaitable<JsonResponse> reload_tls(std::shared_ptr<manager::Manager> manager) {
  co_return co_await manager::under_operation_lock(manager, [&]() -> boost::asio::awaitable<void> {
    if (!manager->config.tls) throw Error("TLS is disabled in development");
    const std::string cert = http::read_tls_file(manager->config.tls->cert);
    const std::string key = http::read_tls_file(manager->config.tls->key);
    // Builds and checks everything before the swap, so a refused pair leaves the old certificate in use.
    http::TlsContextPtr context = http::build_tls_server_context(cert, key);
    // A pair that loads but that no client would accept must not replace one that works.
    http::check_certificate_serves(cert, manager->config.domain, manager->config.admin_domain);
    if (!manager->tls) throw Error("TLS not initialized");
    manager->tls->replace(std::move(context));
    record_audit(*manager, "certificate-reload", std::nullopt, "ok");
    co_return;
  });
}

}  // namespace sarovel::api
