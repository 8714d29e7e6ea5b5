#pragma once

// The registry of state.json and its records.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/ids.hpp"
#include "json/record.hpp"

namespace sarovel::config {

inline constexpr std::size_t AUDIT_LIMIT = 500;

// An instance's user settings.
struct Settings {
  std::string label;
  std::string region;
  bool relay_enabled = false;
  std::uint32_t relay_mbps = 0;
  std::uint32_t memory_mib = 0;
  bool autostart = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// An instance's port set.
struct Ports {
  std::uint16_t https = 0;
  std::uint16_t backend = 0;
  std::uint16_t turn = 0;
  std::uint16_t media_start = 0;
  std::uint16_t media_end = 0;
  friend bool operator==(const Ports&, const Ports&) = default;
};

// One instance's persisted record.
struct Instance {
  Uuid id;
  Uuid request_id;
  std::string created_at;
  std::uint64_t revision = 0;
  bool archived = false;
  Settings settings;
  Ports ports;
  std::string release;
  friend bool operator==(const Instance&, const Instance&) = default;
};

// One audit entry. `instance` is absent when the entry concerns no instance.
struct Audit {
  std::string at;
  std::string action;
  std::optional<Uuid> instance;
  std::string outcome;
  friend bool operator==(const Audit&, const Audit&) = default;
};

// The registry.
struct Disk {
  std::uint32_t schema = SCHEMA_VERSION;
  std::map<Uuid, Instance> instances;
  std::vector<Audit> audit;
  friend bool operator==(const Disk&, const Disk&) = default;
};

const json::Record<Settings>& describe(std::type_identity<Settings>);
const json::Record<Ports>& describe(std::type_identity<Ports>);
const json::Record<Instance>& describe(std::type_identity<Instance>);
const json::Record<Audit>& describe(std::type_identity<Audit>);
const json::Record<Disk>& describe(std::type_identity<Disk>);

// ---- state.json ----

// The bytes of state.json (two-space layout, field order, no final line end).
std::string serialize_disk(const Disk& disk);
// Parses state.json text (form and types only; run validate_state next).
Disk deserialize_disk(std::string_view text);

// Checks a registry against the configuration; throws the first failure's message.
void validate_state(const Disk& disk, const Config& config);
// Checks one Settings value; throws the first failure's message.
void validate_settings(const Settings& settings);
// Appends {now, action, instance, outcome} and keeps the newest AUDIT_LIMIT entries.
void push_audit(std::vector<Audit>& audit, std::string_view action, std::optional<Uuid> instance,
                std::string_view outcome);
// Writes <data_dir>/state.json with write_atomic.
void save_state(const std::filesystem::path& data_dir, const Disk& disk);

// ---- records inside other documents ----

// An Instance as a member value or array element of an enclosing document written with `writer`, at
// its current indentation, members in field order.
void serialize_instance(json::Writer& writer, const Instance& instance);
// One member `key` with an unsigned number, in the object the writer has open.
void serialize_u64_field(json::Writer& writer, std::string_view key, std::uint64_t value);

// Readers positioned at a value of an enclosing document; errors carry that document's positions.
Instance deserialize_instance(json::Reader& reader);
Settings deserialize_settings(json::Reader& reader);
Ports deserialize_ports(json::Reader& reader);

// The Settings field named `name` (exact bytes), as its index in field order, or the unknown-field error
// listing the six names.
std::size_t match_settings_field(json::Reader& reader, std::string_view name);

// The `settings` member of a request body: reads the value at the reader's position (after the member
// name and its colon). On failure the thrown json::ReadError's path begins with "settings".
Settings read_request_settings(json::Reader& reader);
Settings deserialize_request_settings(json::Reader& reader);

// ---- API views: free JSON objects, keys in byte order ----

nlohmann::json instance_to_value(const Instance& instance);
nlohmann::json settings_to_value(const Settings& settings);
nlohmann::json ports_to_value(const Ports& ports);
// Appends the compact text of instance_to_value(instance), byte for byte what dumping that value gives,
// without building the value: the instance list writes 128 of them per request.
void append_instance_text(std::string& out, const Instance& instance);

}  // namespace sarovel::config
