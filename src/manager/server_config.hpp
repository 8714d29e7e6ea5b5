#pragma once

// server.json, the configuration document that an instance's server process is given: its identity
// (id, issuer, name, platform key, owner-code digest, storage key) written once at creation, and the
// region and relay parameters refreshed from the record before every start.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "config/records.hpp"

namespace sarovel::manager {

class Manager;

inline constexpr std::string_view SERVER_JSON_FILE = "server.json";
inline constexpr std::string_view IDENTITY_MISMATCH_MESSAGE = "Instance identity/configuration mismatch";

// The platform's HTTPS origin (a build setting) as a JSON string: the issuer every server.json names.
nlohmann::json platform_issuer();

// The text form of server.json: two-space indentation, members of every object in byte order of their
// keys, no final line end. The document must hold valid UTF-8 only.
std::string server_json_text(const nlohmann::json& document);

// The creation document: id, issuer, name, publicJwk, setupHash and storageKey.
nlohmann::json creation_document(const config::Config& config, const config::Instance& instance,
                                 std::string_view setup_hash, std::string_view storage_key);

// Re-reads the instance's server.json, checks that it belongs to this instance and this platform
// ("Instance identity/configuration mismatch", leaving the file as it was), sets `region` and replaces
// `relay` whole from the record and the configuration, and writes it back atomically; every other
// member survives. The caller holds the operation lock and no server process of the instance runs.
void write_server_json(const Manager& manager, const config::Instance& instance);

}  // namespace sarovel::manager
