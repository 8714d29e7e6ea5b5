#include "api/endpoints.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "api/handler_support.hpp"
#include "config/releases.hpp"
#include "config/storage.hpp"
#include "core/version.hpp"
#include "http/tls.hpp"
#include "json/writer.hpp"
#include "manager/instance_ops.hpp"
#include "manager/manager.hpp"

namespace sarovel::api {
namespace {

// Links followed; any error (missing, a directory, unreadable) counts as "no code". `instances` is a
// descriptor of the instances directory, so that each query walks two names rather than the whole
// data directory path; without it the full path is asked.
bool is_code_file(int instances, const std::filesystem::path& data_dir, const config::Uuid& id) {
  struct stat info {};
  if (instances >= 0) {
    const std::string relative = id.to_string() + "/" + std::string(manager::SETUP_CODE_FILE);
    return ::fstatat(instances, relative.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode);
  }
  const auto path = config::instance_dir(data_dir, id) / manager::SETUP_CODE_FILE;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void mark_owner_codes(const std::filesystem::path& data_dir, std::vector<ListedInstance>& items) {
  const auto dir = data_dir / config::INSTANCES_DIR;
  const int instances = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (auto& item : items) item.owner_code_available = is_code_file(instances, data_dir, item.instance.id);
  if (instances >= 0) ::close(instances);
}

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_answer_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

std::vector<ListedInstance> snapshot_instances(manager::Manager& manager) {
  std::vector<ListedInstance> items;
  // One consistent snapshot: registry, then processes, then error texts, held together while copying.
  auto disk = manager.state.lock();
  auto processes = manager.processes.lock();
  auto errors = manager.errors.lock();
  items.reserve(disk->instances.size());
  for (const auto& [id, instance] : disk->instances) {
    ListedInstance& item = items.emplace_back();
    item.instance = instance;
    item.status = manager::instance_status(instance, *processes, *errors);
    if (const auto runtime = processes->find(id); runtime != processes->end()) {
      if (runtime->second.process) item.pid = runtime->second.process.id();
      item.started_at = runtime->second.started_at;
    }
    if (const auto error = errors->find(id); error != errors->end()) item.error = error->second;
  }
  return items;
}

std::string instance_list_text(const config::Config& config, const std::vector<ListedInstance>& items) {
  const std::string endpoint_prefix =
      std::string(config.tls ? "https" : "http") + "://" + config.domain + ":";
  std::string out;
  // About 600 bytes per element; one reservation spares the regrowth copies of a 76 KB answer.
  out.reserve(32 + items.size() * 640);
  out += R"({"instances":[)";
  bool first = true;
  for (const ListedInstance& item : items) {
    if (!first) out += ',';
    first = false;
    // Members in byte order, as the free value's object keeps them.
    out += R"({"endpoint":)";
    json::append_answer_string(out, endpoint_prefix + std::to_string(item.instance.ports.https));
    out += R"(,"error":)";
    append_optional_string(out, item.error);
    out += R"(,"instance":)";
    config::append_instance_text(out, item.instance);
    out += R"(,"owner_code_available":)";
    out += item.owner_code_available ? "true" : "false";
    out += R"(,"pid":)";
    out += item.pid ? std::to_string(*item.pid) : "null";
    out += R"(,"started_at":)";
    append_optional_string(out, item.started_at);
    out += R"(,"status":)";
    json::append_answer_string(out, item.status);
    out += '}';
  }
  out += "]}";
  return out;
}

http::Response list_instances(manager::Manager& manager) {
  std::vector<ListedInstance> items = snapshot_instances(manager);
  // The file-system queries and the writing run with no lock held.
  mark_owner_codes(manager.data_dir, items);
  return json_text_response(200, instance_list_text(manager.config, items));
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
    return operation_failed(std::current_exception());
  }
}

boost::asio::awaitable<JsonResponse> reload_tls(std::shared_ptr<manager::Manager> manager) {
  co_return co_await under_operation_lock(manager, [&]() -> boost::asio::awaitable<void> {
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
