/*
 * Builds and refreshes the server.json an instance's server process reads. creation_document
 * assembles the identity members, and server_json_text is the text form written to disk.
 * write_server_json rereads the file under a size limit after refusing links in the instance
 * directory, then parses it with a nesting bound. It checks that id and issuer still name this
 * instance and platform, overwrites only region and relay, and writes the result atomically.
 */
#include "manager/server_config.hpp"

#include "config/storage.hpp"
#include "core/error.hpp"
#include "manager/manager.hpp"
#include "platform_origin.hpp"

namespace sarovel::manager {

namespace {

// The instance's own process may write server.json, so its nesting is bounded: the rewrite walks the
// document recursively, and a hostile depth must not take the manager down with it.
constexpr int SERVER_JSON_MAX_DEPTH = 64;

// Turns the library's parse errors into Error, keeping the library's own message text.
nlohmann::json parse_document(const std::string& text) {
  try {
    // A member given twice keeps its last value, and the rewrite writes it once.
    return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      // Returning true keeps every element, so the callback only bounds depth and discards
      // nothing.
      if (depth > SERVER_JSON_MAX_DEPTH) throw Error("server.json nests deeper than 64 levels");
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

// A missing member, or one holding a number or other non-string, counts as unequal instead of
// throwing.
bool is_string_equal(const nlohmann::json& document, const char* member, std::string_view expected) {
  auto found = document.find(member);
  return found != document.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// Runs before any member is changed, so a foreign or tampered file is never rewritten.
void check_identity(const nlohmann::json& document, const config::Instance& instance) {
  const bool ok = document.is_object() && is_string_equal(document, "id", instance.id.to_string()) &&
                  is_string_equal(document, "issuer", PLATFORM_ORIGIN);
  if (!ok) throw Error(std::string(IDENTITY_MISMATCH_MESSAGE));
}

nlohmann::json relay_object(const config::Config& config, const config::Instance& instance) {
  nlohmann::json relay = {
      {"bind", config.public_bind.to_string()},  {"enabled", instance.settings.relay_enabled},
      {"maxMbps", instance.settings.relay_mbps}, {"maxPort", instance.ports.media_end},
      {"minPort", instance.ports.media_start},   {"port", instance.ports.turn},
  };
  // Without a configured public IP the member is left out entirely rather than written as null.
  if (config.public_ip) relay["publicIP"] = config.public_ip->to_string();
  return relay;
}

}  // namespace

nlohmann::json platform_issuer() { return std::string(PLATFORM_ORIGIN); }

std::string server_json_text(const nlohmann::json& document) { return document.dump(2); }

nlohmann::json creation_document(const config::Config& config, const config::Instance& instance,
                                 std::string_view setup_hash, std::string_view storage_key) {
  return {
      {"id", instance.id.to_string()},        {"issuer", platform_issuer()},
      {"name", instance.settings.label},      {"publicJwk", config.public_jwk},
      {"setupHash", std::string(setup_hash)}, {"storageKey", std::string(storage_key)},
  };
}

void write_server_json(const Manager& manager, const config::Instance& instance) {
  const fs::path dir = config::instance_dir(manager.data_dir, instance.id);
  // Links are refused before the file is opened, so the read and the atomic write both stay inside
  // the instance's own directory.
  config::reject_links(dir);
  const fs::path path = dir / SERVER_JSON_FILE;
  nlohmann::json document = parse_document(config::read_limited_file(path, config::SERVER_JSON_LIMIT));
  check_identity(document, instance);
  // Region and relay come from the current record, so a settings change reaches the server at its
  // next start.
  document["region"] = instance.settings.region;
  document["relay"] = relay_object(manager.config, instance);
  config::write_atomic(path, server_json_text(document));
}

}  // namespace sarovel::manager
