/*
 * Describes and checks the saved manager state, and renders instances for API answers. The
 * describe overloads give the field tables used by serialize_disk, deserialize_disk and the reader
 * entry points. validate_settings and validate_state apply the value rules that those tables do
 * not. validate_state also needs the Config, whose pools and limits the saved ports must fit.
 * push_audit and save_state change a Disk and persist it. instance_to_value and
 * append_instance_text render an instance as a nlohmann value and as directly written JSON text,
 * with members in the same order.
 */
#include "config/records.hpp"

#include <charconv>
#include <set>

#include "config/storage.hpp"
#include "core/error.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace sarovel::config {

// ---- record descriptions ----

const json::Record<Settings>& describe(std::type_identity<Settings>) {
  // The field order is the order in which members are written, and the names are the member names
  // inside "settings".
  static const json::Record<Settings> record{"struct Settings",
                                             {
                                                 json::field<&Settings::label>("label"),
                                                 json::field<&Settings::region>("region"),
                                                 json::field<&Settings::relay_enabled>("relay_enabled"),
                                                 json::field<&Settings::relay_mbps>("relay_mbps"),
                                                 json::field<&Settings::memory_mib>("memory_mib"),
                                                 json::field<&Settings::autostart>("autostart"),
                                             }};
  return record;
}

const json::Record<Ports>& describe(std::type_identity<Ports>) {
  static const json::Record<Ports> record{"struct Ports",
                                          {
                                              json::field<&Ports::https>("https"),
                                              json::field<&Ports::backend>("backend"),
                                              json::field<&Ports::turn>("turn"),
                                              json::field<&Ports::media_start>("media_start"),
                                              json::field<&Ports::media_end>("media_end"),
                                          }};
  return record;
}

const json::Record<Instance>& describe(std::type_identity<Instance>) {
  static const json::Record<Instance> record{"struct Instance",
                                             {
                                                 json::field<&Instance::id>("id"),
                                                 json::field<&Instance::request_id>("request_id"),
                                                 json::field<&Instance::created_at>("created_at"),
                                                 json::field<&Instance::revision>("revision"),
                                                 json::field<&Instance::archived>("archived"),
                                                 json::field<&Instance::settings>("settings"),
                                                 json::field<&Instance::ports>("ports"),
                                                 json::field<&Instance::release>("release"),
                                             }};
  return record;
}

const json::Record<Audit>& describe(std::type_identity<Audit>) {
  // Entries written by later versions may carry more members; the log keeps what it knows.
  static const json::Record<Audit> record{"struct Audit",
                                          {
                                              json::field<&Audit::at>("at"),
                                              json::field<&Audit::action>("action"),
                                              json::field<&Audit::instance>("instance"),
                                              json::field<&Audit::outcome>("outcome"),
                                          },
                                          json::UnknownMembers::skip};
  return record;
}

const json::Record<Disk>& describe(std::type_identity<Disk>) {
  static const json::Record<Disk> record{"struct Disk",
                                         {
                                             json::field<&Disk::schema>("schema"),
                                             json::field<&Disk::instances>("instances"),
                                             json::field<&Disk::audit>("audit"),
                                         }};
  return record;
}

// ---- state.json ----

std::string serialize_disk(const Disk& disk) { return json::write_document(disk); }

// Checks form and types only; the value rules are in validate_state.
Disk deserialize_disk(std::string_view text) { return json::read_document<Disk>(text); }

void validate_settings(const Settings& s) {
  constexpr const char* LABEL = "Use a label of 1–60 characters";
  // A label of only white space is refused, judged after trimming Unicode white space. The label
  // itself is kept untrimmed.
  if (json::trim_unicode_white_space(s.label).empty()) throw Error(LABEL);
  // Length counts code points, not bytes: 60 accented letters pass although they take 120 bytes.
  if (json::count_code_points(s.label) > 60) throw Error(LABEL);
  auto has_control = [](std::string_view text) {
    // next_code_point advances i past each code point, so the loop ends at the end of the text.
    for (std::size_t i = 0; i < text.size();) {
      if (json::is_control(json::next_code_point(text, i))) return true;
    }
    return false;
  };
  if (has_control(s.label)) throw Error(LABEL);
  constexpr const char* REGION = "Region must be at most 40 characters";
  // An empty region passes, since only its length and control characters are checked.
  if (json::count_code_points(s.region) > 40) throw Error(REGION);
  if (has_control(s.region)) throw Error(REGION);
  if (s.relay_mbps < 5 || s.relay_mbps > 1000) throw Error("Relay bandwidth must be 5–1000 Mbps");
  if (s.memory_mib < 1024 || s.memory_mib > 16384) throw Error("Memory limit must be 1024–16384 MiB");
}

void validate_state(const Disk& disk, const Config& config) {
  constexpr const char* STATE = "Invalid manager state";
  // Every failure of the document as a whole shares one message.
  if (disk.schema != SCHEMA_VERSION) throw Error(STATE);
  // The saved count is held to the current max_instances, so a state that holds more instances
  // than the limit is refused.
  if (disk.instances.size() > config.max_instances) throw Error(STATE);
  std::set<Uuid> request_ids;
  std::set<std::uint16_t> ports_seen;
  auto within = [](std::uint16_t port, const PortRange& pool) {
    return pool.start <= port && port <= pool.end;
  };
  for (const auto& [key, instance] : disk.instances) {
    // The map key must equal the instance's own id and must not be the nil UUID.
    if (key.is_nil() || instance.id != key) throw Error("Invalid instance identity");
    // Request ids must be unique across all saved instances.
    if (!request_ids.insert(instance.request_id).second) throw Error("Invalid instance identity");
    validate_settings(instance.settings);
    if (!is_sha256_hex(instance.release)) throw Error("Invalid instance release pin");
    const Ports& p = instance.ports;
    // Each port must lie in its own pool. The media range must also be ordered, lie inside the
    // media pool and be exactly media_block ports long. With media_block 100, 40000–40099 passes
    // and 40000–40100 does not.
    const bool mapped = within(p.https, config.https_ports) && within(p.backend, config.backend_ports) &&
                        within(p.turn, config.relay_ports) && within(p.media_start, config.media_ports) &&
                        p.media_end >= p.media_start && within(p.media_end, config.media_ports) &&
                        static_cast<std::uint32_t>(p.media_end) - p.media_start + 1 == config.media_block;
    if (!mapped) throw Error("Invalid saved port mapping");
    // One set covers every port of every instance, so the same port held by two instances is
    // refused.
    auto claim = [&](std::uint16_t port) {
      if (!ports_seen.insert(port).second) throw Error("Saved port mappings overlap");
    };
    claim(p.https);
    claim(p.backend);
    claim(p.turn);
    // The counter is 32-bit, so a range ending at 65535 ends the loop instead of wrapping back to
    // 0.
    for (std::uint32_t port = p.media_start; port <= p.media_end; ++port)
      claim(static_cast<std::uint16_t>(port));
  }
}

void push_audit(std::vector<Audit>& audit, std::string_view action, std::optional<Uuid> instance,
                std::string_view outcome) {
  // Stamped with the current UTC time, to the second.
  audit.push_back(Audit{now_rfc3339(), std::string(action), instance, std::string(outcome)});
  // Keeps only the newest AUDIT_LIMIT entries, dropping from the front: one entry over the limit
  // removes the oldest.
  if (audit.size() > AUDIT_LIMIT) audit.erase(audit.begin(), audit.end() - AUDIT_LIMIT);
}

void save_state(const std::filesystem::path& data_dir, const Disk& disk) {
  // The whole document is written each time, through write_atomic.
  write_atomic(data_dir / STATE_FILE, serialize_disk(disk));
}

// ---- records inside other documents ----

void serialize_instance(json::Writer& writer, const Instance& instance) {
  json::Codec<Instance>::write(writer, instance);
}

void serialize_u64_field(json::Writer& writer, std::string_view key, std::uint64_t value) {
  // Writes a key and its number into whatever object the writer has open; the caller opens and
  // closes that object.
  writer.key(key);
  writer.u64(value);
}

Instance deserialize_instance(json::Reader& reader) { return json::Codec<Instance>::read(reader); }
Settings deserialize_settings(json::Reader& reader) { return json::Codec<Settings>::read(reader); }
Ports deserialize_ports(json::Reader& reader) { return json::Codec<Ports>::read(reader); }

// Returns the index of name in the Settings field order, from 0 for label to 5 for autostart.
std::size_t match_settings_field(json::Reader& reader, std::string_view name) {
  const auto& record = describe(std::type_identity<Settings>{});
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (record.fields[i].name == name) return i;
  }
  // An unknown name is reported together with the list of known field names.
  const auto names = json::field_names(record);
  json::fail_unknown_field(reader, name, names);
}

Settings deserialize_request_settings(json::Reader& reader) { return deserialize_settings(reader); }

Settings read_request_settings(json::Reader& reader) {
  Settings out;
  // Runs the read with "settings" as the current member path, so failures inside the object can
  // name it.
  json::detail::with_member_path("settings", [&] { out = deserialize_request_settings(reader); });
  return out;
}

// ---- API views ----

nlohmann::json settings_to_value(const Settings& s) {
  // nlohmann objects keep their keys sorted, so the dump order is alphabetical, not the order
  // written here.
  return nlohmann::json{
      {"label", s.label},           {"region", s.region},         {"relay_enabled", s.relay_enabled},
      {"relay_mbps", s.relay_mbps}, {"memory_mib", s.memory_mib}, {"autostart", s.autostart}};
}

nlohmann::json ports_to_value(const Ports& p) {
  return nlohmann::json{{"https", p.https},
                        {"backend", p.backend},
                        {"turn", p.turn},
                        {"media_start", p.media_start},
                        {"media_end", p.media_end}};
}

nlohmann::json instance_to_value(const Instance& i) {
  // Ids become their 36-character lower-case text.
  return nlohmann::json{{"id", i.id.to_string()},           {"request_id", i.request_id.to_string()},
                        {"created_at", i.created_at},       {"revision", i.revision},
                        {"archived", i.archived},           {"settings", settings_to_value(i.settings)},
                        {"ports", ports_to_value(i.ports)}, {"release", i.release}};
}

namespace {

void append_number(std::string& out, std::uint64_t number) {
  // 24 characters hold the 20 digits of the largest 64-bit number.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
}

const char* boolean_text(bool flag) { return flag ? "true" : "false"; }

}  // namespace

// Writes the instance as JSON text without building a nlohmann value. String members go through
// append_answer_string, while ids are inserted unescaped because their text is only hex digits and
// hyphens. A new member must go in at its byte-order place.
void append_instance_text(std::string& out, const Instance& i) {
  // Members in byte order, as the free value's object keeps them.
  out += R"({"archived":)";
  out += boolean_text(i.archived);
  out += R"(,"created_at":)";
  json::append_answer_string(out, i.created_at);
  out += R"(,"id":")";
  out += i.id.to_string();
  out += R"(","ports":{"backend":)";
  append_number(out, i.ports.backend);
  out += R"(,"https":)";
  append_number(out, i.ports.https);
  out += R"(,"media_end":)";
  append_number(out, i.ports.media_end);
  out += R"(,"media_start":)";
  append_number(out, i.ports.media_start);
  out += R"(,"turn":)";
  append_number(out, i.ports.turn);
  // Closes the ports object before release, which sorts after ports.
  out += R"(},"release":)";
  json::append_answer_string(out, i.release);
  out += R"(,"request_id":")";
  out += i.request_id.to_string();
  out += R"(","revision":)";
  append_number(out, i.revision);
  out += R"(,"settings":{"autostart":)";
  out += boolean_text(i.settings.autostart);
  out += R"(,"label":)";
  json::append_answer_string(out, i.settings.label);
  out += R"(,"memory_mib":)";
  append_number(out, i.settings.memory_mib);
  out += R"(,"region":)";
  json::append_answer_string(out, i.settings.region);
  out += R"(,"relay_enabled":)";
  out += boolean_text(i.settings.relay_enabled);
  out += R"(,"relay_mbps":)";
  append_number(out, i.settings.relay_mbps);
  // Closes settings, then the instance object.
  out += "}}";
}

}  // namespace sarovel::config
