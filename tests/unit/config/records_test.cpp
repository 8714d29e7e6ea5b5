/*
 * Unit tests for the manager's persisted records: the state file holding instances and the audit
 * log, the settings and state validators, the audit trimming, and the JSON conversions used inside
 * other documents and request bodies. Most tests build a Disk from instances made by a temporary
 * data directory, serialize it, change the JSON and read it back, comparing exact messages
 * including line and column. Validation tests start from a valid value, apply one change per case
 * and expect either an empty message or one exact error text.
 */
#include "config/records.hpp"

#include <gtest/gtest.h>

#include "config/storage.hpp"
#include "support/data_dir.hpp"

namespace sarovel::config {
namespace {

using testing::message_of;

// Options for a data directory with no server binary, for tests that only need its config and
// instances.
testing::DataDirOptions no_server() {
  testing::DataDirOptions o;
  o.server_binary.clear();
  return o;
}

TEST(StateFile, EmptyRegistryGoldenBytes) {
  const std::string text = serialize_disk(Disk{});
  // The writer's layout is pinned byte for byte: two-space indent and members in the order schema,
  // instances, audit.
  EXPECT_EQ(text, "{\n  \"schema\": 1,\n  \"instances\": {},\n  \"audit\": []\n}");
  EXPECT_EQ(deserialize_disk(text), Disk{});
}

TEST(StateFile, RoundTripSortsAndNormalisesIds) {
  testing::DataDir dir(no_server());
  Disk disk;
  for (std::size_t i = 0; i < 3; ++i) {
    Instance inst = dir.make_instance(i);
    disk.instances[inst.id] = inst;
  }
  // One entry names an instance and one has none, so the writer's null form for the instance is
  // exercised.
  push_audit(disk.audit, "create", disk.instances.begin()->first, "ok");
  push_audit(disk.audit, "certificate-reload", std::nullopt, "ok");
  const std::string text = serialize_disk(disk);
  EXPECT_NE(text.find("\"instance\": null"), std::string::npos);
  EXPECT_EQ(deserialize_disk(text), disk);
  // Same content written with ids in upper case, without hyphens and in another order.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
  nlohmann::ordered_json shuffled = nlohmann::ordered_json::object();
  std::vector<std::string> keys;
  for (auto& [k, v] : doc["instances"].items()) keys.push_back(k);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    std::string upper;
    for (char c : *it) {
      if (c != '-') upper.push_back(static_cast<char>(std::toupper(c)));
    }
    auto value = doc["instances"][*it];
    value["id"] = upper;
    shuffled[upper] = value;
  }
  doc["instances"] = shuffled;
  EXPECT_EQ(serialize_disk(deserialize_disk(doc.dump(2))), text);
}

TEST(StateFile, ReaderRules) {
  testing::DataDir dir(no_server());
  Instance inst = dir.make_instance();
  Disk disk;
  disk.instances[inst.id] = inst;
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(serialize_disk(disk));
  const std::string key = inst.id.to_string();
  // Copies the parsed document, applies one change, and returns the reader's error message, or an
  // empty string if reading succeeds.
  auto read_changed = [&](auto change) {
    nlohmann::ordered_json d = doc;
    change(d);
    return message_of([&] { deserialize_disk(d.dump()); });
  };
  auto starts = [](const std::string& s, const std::string& prefix) {
    // Returns the prefix when the message begins with it, so comparisons ignore the trailing
    // column number, which depends on where the change landed in the one-line dump.
    return s.rfind(prefix, 0) == 0 ? prefix : s;
  };

  // Audit entries skip members they do not know and may leave out the instance.
  EXPECT_EQ(read_changed([](auto& d) {
              d["audit"] = nlohmann::ordered_json::parse(
                  R"([{"at":"t","action":"a","outcome":"ok","comment":{"x":[1]}}])");
            }),
            "");
  EXPECT_EQ(
      starts(read_changed([&](auto& d) { d["instances"][key]["comment"] = "x"; }),
             "unknown field `comment`, expected one of `id`, `request_id`, `created_at`, `revision`, "
             "`archived`, "
             "`settings`, `ports`, `release` at line 1 column "),
      "unknown field `comment`, expected one of `id`, `request_id`, `created_at`, `revision`, `archived`, "
      "`settings`, `ports`, `release` at line 1 column ");
  EXPECT_EQ(
      starts(read_changed([&](auto& d) { d["instances"][key]["ports"]["extra"] = 1; }),
             "unknown field `extra`, expected one of `https`, `backend`, `turn`, `media_start`, `media_end`"),
      "unknown field `extra`, expected one of `https`, `backend`, `turn`, `media_start`, `media_end`");
  EXPECT_EQ(starts(read_changed([](auto& d) { d["x"] = 1; }),
                   "unknown field `x`, expected one of `schema`, `instances`, `audit`"),
            "unknown field `x`, expected one of `schema`, `instances`, `audit`");
  // Ports are u16, so 65536 and -1 are both rejected as values rather than types.
  EXPECT_EQ(starts(read_changed([&](auto& d) { d["instances"][key]["ports"]["https"] = 65536; }),
                   "invalid value: integer `65536`, expected u16"),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(starts(read_changed([&](auto& d) { d["instances"][key]["ports"]["https"] = -1; }),
                   "invalid value: integer `-1`, expected u16"),
            "invalid value: integer `-1`, expected u16");
  // The revision takes the full u64 range, up to 18446744073709551615.
  EXPECT_EQ(read_changed([&](auto& d) { d["instances"][key]["revision"] = 18446744073709551615ull; }), "");
  EXPECT_EQ(starts(read_changed([](auto& d) { d["instances"] = nlohmann::ordered_json::array(); }),
                   "invalid type: sequence, expected a map"),
            "invalid type: sequence, expected a map");
  EXPECT_EQ(starts(read_changed([](auto& d) { d["audit"] = nlohmann::ordered_json::object(); }),
                   "invalid type: map, expected a sequence"),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(starts(read_changed([&](auto& d) { d["instances"][key]["archived"] = 0; }),
                   "invalid type: integer `0`, expected a boolean"),
            "invalid type: integer `0`, expected a boolean");

  // An Instance as an array of seven values.
  nlohmann::ordered_json as_array = nlohmann::ordered_json::array();
  // Member values are pushed in the order they were written, which is the order an array-form
  // Instance is read in; the full array must be accepted.
  for (auto& [k, v] : doc["instances"][key].items()) as_array.push_back(v);
  EXPECT_EQ(read_changed([&](auto& d) { d["instances"][key] = as_array; }), "");
  // Dropping the last element leaves seven values against the eight members of an Instance.
  as_array.erase(as_array.size() - 1);
  const std::string seven = read_changed([&](auto& d) { d["instances"][key] = as_array; });
  EXPECT_EQ(starts(seven, "invalid length 7, expected struct Instance with 8 elements at line 1 column "),
            "invalid length 7, expected struct Instance with 8 elements at line 1 column ");

  EXPECT_EQ(message_of([] { deserialize_disk(""); }), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(message_of([] { deserialize_disk(" \n"); }), "EOF while parsing a value at line 2 column 0");
}

// " at line L column C" for the character at `offset` of `text` (both counted from 1).
std::string position_of(const std::string& text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

TEST(StateFile, MessagesCarryThePositionInsideAPrettyFile) {
  testing::DataDirOptions options;
  options.server_binary.clear();
  testing::DataDir dir(options);
  Disk disk;
  const Instance inst = dir.make_instance();
  disk.instances[inst.id] = inst;
  push_audit(disk.audit, "create", inst.id, "ok");
  // The serialized text is pretty-printed, so each case below yields an error on a line other than
  // the first.
  const std::string text = serialize_disk(disk);

  // Replaces the first occurrence of `from` by `to`; the failing token is found in the changed text.
  auto changed = [&](const std::string& from, const std::string& to) {
    std::string out = text;
    const std::size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    out.replace(at, from.size(), to);
    return out;
  };
  struct Case {
    const char* what;
    std::string document;
    std::string message;  // without the position
    std::string token;    // the failing token: its last character is the position
    // Which match of the token marks the error, counted from 1.
    std::size_t occurrence = 1;
  };
  const std::string release_line = ",\n      \"release\": \"" + inst.release + "\"";
  // The missing-field case points at the third closing brace, which closes the instance after the
  // settings and ports objects; the out-of-range case prefixes a 7 to the media end port, pushing
  // it past 65535.
  const std::vector<Case> cases = {
      {"member twice", changed("\"revision\": 1,", "\"revision\": 1,\n      \"revision\": 1,"),
       "duplicate field `revision`", "\"revision\"", 2},
      {"member missing", changed(release_line, ""), "missing field `release`", "}", 3},
      {"unknown member in the settings",
       changed("\"autostart\": false", "\"autostart\": false,\n        \"note\": 1"),
       "unknown field `note`, expected one of `label`, `region`, `relay_enabled`, `relay_mbps`, "
       "`memory_mib`, `autostart`",
       "\"note\""},
      {"audit entry as an array without its instance",
       changed("{\n      \"at\"", "[\"2025-01-01T00:00:00Z\", \"create\", null], {\n      \"at\""),
       "invalid length 3, expected struct Audit with 4 elements", "null]"},
      {"schema as text", changed("\"schema\": 1", "\"schema\": \"1\""),
       "invalid type: string \"1\", expected u32", "\"1\""},
      {"media port out of range", changed("\"media_end\": ", "\"media_end\": 7"),
       "invalid value: integer `7" + std::to_string(inst.ports.media_end) + "`, expected u16",
       "7" + std::to_string(inst.ports.media_end)},
  };
  for (const auto& c : cases) {
    std::size_t at = std::string::npos;
    // Starting from npos, at + 1 wraps to 0, so the first search begins at the start and each
    // later one just after the previous match.
    for (std::size_t n = 0; n < c.occurrence; ++n) at = c.document.find(c.token, at + 1);
    ASSERT_NE(at, std::string::npos) << c.what;
    // The reader reports the position of the last character of the failing token, so that index is
    // what position_of converts.
    const std::size_t last = at + c.token.size() - 1;
    EXPECT_EQ(message_of([&] { deserialize_disk(c.document); }), c.message + position_of(c.document, last))
        << c.what;
  }
}

TEST(StateFile, DuplicateMapKeysKeepTheLater) {
  // Written by hand, so that the input cannot share a fault with the writer.
  const std::string record_head =
      R"({"id":"6f1c2a3b-4d5e-4f60-8172-839a4b5c6d7e","request_id":"0a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3",)"
      R"("created_at":"2026-01-02T03:04:05Z",)";
  const std::string record_tail =
      R"("archived":false,"settings":{"label":"L","region":"","relay_enabled":false,"relay_mbps":5,)"
      R"("memory_mib":1024,"autostart":false},)"
      R"("ports":{"https":10000,"backend":20000,"turn":30000,"media_start":40000,"media_end":40099},)"
      R"("release":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";
  // The same key again, and the same id spelt another way.
  for (const char* later_key : {"6f1c2a3b-4d5e-4f60-8172-839a4b5c6d7e", "6F1C2A3B4D5E4F608172839A4B5C6D7E"}) {
    SCOPED_TRACE(later_key);
    // Both members map to the same instance id; the later one carries revision 7 and must replace
    // the earlier one with revision 3.
    const std::string text = R"({"schema":1,"instances":{"6f1c2a3b-4d5e-4f60-8172-839a4b5c6d7e":)" +
                             record_head + R"("revision":3,)" + record_tail + ",\"" + later_key + "\":" +
                             record_head + R"("revision":7,)" + record_tail + R"(},"audit":[]})";
    const Disk disk = deserialize_disk(text);
    ASSERT_EQ(disk.instances.size(), 1u);
    // Even when the later key is spelt in upper case without hyphens, the stored key prints in
    // canonical form.
    EXPECT_EQ(disk.instances.begin()->first.to_string(), "6f1c2a3b-4d5e-4f60-8172-839a4b5c6d7e");
    EXPECT_EQ(disk.instances.begin()->second.revision, 7u);
  }
}

TEST(StateFile, SizeLimitAndFailedSave) {
  testing::DataDir dir(no_server());
  std::string text = serialize_disk(Disk{});
  // Pads the text with whitespace to exactly STATE_FILE_LIMIT bytes; trailing whitespace is still
  // valid JSON, so this size must read back as an empty Disk.
  text.append(STATE_FILE_LIMIT - text.size(), ' ');
  write_atomic(dir.path() / "state.json", text);
  EXPECT_EQ(deserialize_disk(read_limited_file(dir.path() / "state.json", STATE_FILE_LIMIT)), Disk{});
  // One byte over the limit must be refused by read_limited_file before any parsing.
  write_atomic(dir.path() / "state.json", text + " ");
  EXPECT_EQ(message_of([&] { read_limited_file(dir.path() / "state.json", STATE_FILE_LIMIT); }),
            "File exceeds its size limit");

  // Saving into a directory that does not exist passes the operating system's error text through.
  EXPECT_EQ(message_of([&] { save_state(dir.path() / "missing", Disk{}); }),
            "No such file or directory (os error 2)");
}

TEST(ValidateSettings, Rules) {
  const Settings ok{"Label", "", false, 5, 1024, false};
  const std::string four_byte = "\xf0\x9f\x98\x80";  // one character, four bytes
  std::string sixty_wide;
  for (int i = 0; i < 60; ++i) sixty_wide += four_byte;
  struct Case {
    std::function<void(Settings&)> change;
    const char* message;
  };
  const char* LABEL = "Use a label of 1–60 characters";
  const char* REGION = "Region must be at most 40 characters";
  // The label rule counts characters, not bytes: 60 four-byte characters pass and 61 fail, a
  // leading space counts towards the 60, labels of only whitespace (including non-ASCII spaces) or
  // containing control characters such as tab and U+0085 fail, and inner padding is kept.
  const Case cases[] = {
      {[](Settings&) {}, ""},
      {[](Settings& s) { s.label = std::string(60, 'x'); }, ""},
      {[](Settings& s) { s.label = " " + std::string(60, 'x'); }, LABEL},
      {[&](Settings& s) { s.label = sixty_wide; }, ""},
      {[&](Settings& s) { s.label = sixty_wide + "x"; }, LABEL},
      {[](Settings& s) { s.label = "   "; }, LABEL},
      {[](Settings& s) { s.label = "\xc2\xa0\xe3\x80\x80"; }, LABEL},  // no-break space, ideographic space
      {[](Settings& s) { s.label = ""; }, LABEL},
      {[](Settings& s) { s.label = "a\tb"; }, LABEL},
      {[](Settings& s) {
         s.label =
             "a\xc2\x85"
             "b";
       },
       LABEL},  // U+0085
      {[](Settings& s) { s.label = " padded "; }, ""},
      {[](Settings& s) { s.region = std::string(40, 'r'); }, ""},
      {[](Settings& s) { s.region = std::string(41, 'r'); }, REGION},
      {[](Settings& s) { s.region = "eu\x7f"; }, REGION},
      {[](Settings& s) { s.relay_mbps = 4; }, "Relay bandwidth must be 5–1000 Mbps"},
      {[](Settings& s) {
         s.relay_mbps = 1001;
         s.relay_enabled = true;
       },
       "Relay bandwidth must be 5–1000 Mbps"},
      {[](Settings& s) {
         s.relay_mbps = 1000;
         s.relay_enabled = true;
       },
       ""},
      {[](Settings& s) { s.memory_mib = 1023; }, "Memory limit must be 1024–16384 MiB"},
      {[](Settings& s) { s.memory_mib = 16385; }, "Memory limit must be 1024–16384 MiB"},
      {[](Settings& s) { s.memory_mib = 16384; }, ""},
  };
  for (const auto& c : cases) {
    Settings s = ok;
    c.change(s);
    EXPECT_EQ(message_of([&] { validate_settings(s); }), c.message) << s.label << "/" << s.region;
  }
}

TEST(ValidateState, Rules) {
  testing::DataDirOptions options = no_server();
  // A limit of two makes the two instances built by each case a full registry.
  options.max_instances = 2;
  testing::DataDir dir(options);
  const Config& config = dir.config();
  auto two = [&] {
    Disk d;
    for (std::size_t i = 0; i < 2; ++i) {
      Instance inst = dir.make_instance(i);
      d.instances[inst.id] = inst;
    }
    return d;
  };
  auto first = [](Disk& d) -> Instance& { return d.instances.begin()->second; };
  auto second = [](Disk& d) -> Instance& { return std::next(d.instances.begin())->second; };
  struct Case {
    const char* what;
    std::function<void(Disk&)> change;
    const char* message;
  };
  // Each case starts from two valid instances. The cases show that archived instances still count
  // towards the instance limit and still take part in the overlap check, that a nil request id is
  // allowed while a shared one is not, and that the release pin must be 64 lower-case hex digits.
  const Case cases[] = {
      {"valid", [](Disk&) {}, ""},
      {"empty", [](Disk& d) { d.instances.clear(); }, ""},
      {"schema", [](Disk& d) { d.schema = 2; }, "Invalid manager state"},
      {"three archived",
       [&](Disk& d) {
         Instance extra = dir.make_instance(5);
         extra.archived = true;
         d.instances[extra.id] = extra;
       },
       "Invalid manager state"},
      {"key differs", [&](Disk& d) { first(d).id = Uuid::random_v4(); }, "Invalid instance identity"},
      {"nil key",
       [&](Disk& d) {
         Instance inst = first(d);
         d.instances.erase(d.instances.begin());
         inst.id = Uuid();
         d.instances[Uuid()] = inst;
       },
       "Invalid instance identity"},
      {"shared request id", [&](Disk& d) { second(d).request_id = first(d).request_id; },
       "Invalid instance identity"},
      {"nil request id", [&](Disk& d) { first(d).request_id = Uuid(); }, ""},
      {"settings", [&](Disk& d) { first(d).settings.memory_mib = 1; }, "Memory limit must be 1024–16384 MiB"},
      {"upper-case pin", [&](Disk& d) { first(d).release = std::string(64, 'A'); },
       "Invalid instance release pin"},
      {"short pin", [&](Disk& d) { first(d).release = std::string(63, 'a'); },
       "Invalid instance release pin"},
      {"long pin", [&](Disk& d) { first(d).release = std::string(65, 'a'); }, "Invalid instance release pin"},
      {"pool edges",
       [&](Disk& d) {
         // Putting the https port and the media block at the very end of their pools must be
         // accepted, so the pool bounds are inclusive.
         first(d).ports.https = config.https_ports.end;
         first(d).ports.media_end = config.media_ports.end;
         first(d).ports.media_start =
             static_cast<std::uint16_t>(config.media_ports.end - config.media_block + 1);
       },
       ""},
      {"https outside",
       [&](Disk& d) { first(d).ports.https = static_cast<std::uint16_t>(config.https_ports.end + 1); },
       "Invalid saved port mapping"},
      {"block too long", [&](Disk& d) { first(d).ports.media_end++; }, "Invalid saved port mapping"},
      {"block too short", [&](Disk& d) { first(d).ports.media_end--; }, "Invalid saved port mapping"},
      {"shared media port",
       [&](Disk& d) {
         second(d).archived = true;
         // The second block starts on the first block's last port, so the two share exactly one
         // port.
         second(d).ports.media_start = static_cast<std::uint16_t>(first(d).ports.media_end);
         second(d).ports.media_end =
             static_cast<std::uint16_t>(second(d).ports.media_start + config.media_block - 1);
       },
       "Saved port mappings overlap"},
      {"shared https", [&](Disk& d) { second(d).ports.https = first(d).ports.https; },
       "Saved port mappings overlap"},
  };
  for (const auto& c : cases) {
    Disk d = two();
    c.change(d);
    EXPECT_EQ(message_of([&] { validate_state(d, config); }), c.message) << c.what;
  }
}

TEST(Audit, PushTrimsToTheNewest500) {
  // Sizes below, at and above AUDIT_LIMIT (500) before the push.
  for (const std::size_t start : {0u, 499u, 500u, 700u}) {
    std::vector<Audit> log;
    for (std::size_t i = 0; i < start; ++i) log.push_back({"t", std::to_string(i), std::nullopt, "ok"});
    const Uuid id = Uuid::random_v4();
    push_audit(log, "start", id, "requested");
    EXPECT_EQ(log.size(), std::min<std::size_t>(start + 1, AUDIT_LIMIT));
    EXPECT_EQ(log.back().action, "start");
    EXPECT_EQ(log.back().instance, id);
    // The timestamp is the 20-character second-precision form.
    EXPECT_EQ(log.back().at.size(), 20u);
    if (start >= 500) {
      // With 700 old entries plus the new one, the oldest 201 are dropped, so the first kept
      // action is 700 - 499 = 201.
      EXPECT_EQ(log.front().action, std::to_string(start - 499));
    }
  }
}

TEST(Conversions, InstanceInsideAnotherDocument) {
  testing::DataDir dir(no_server());
  const Instance inst = dir.make_instance();
  json::Writer w;
  w.begin_object();
  w.key("id");
  w.string("txn");
  w.key("before");
  // The instance is written as the value of a member of an enclosing object; the result must equal
  // that object built by hand with the instance's standalone document as the value.
  serialize_instance(w, inst);
  // The u64 field must keep its full maximum value in the output.
  serialize_u64_field(w, "count", 18446744073709551615ull);
  w.end_object();
  nlohmann::ordered_json expected;
  expected["id"] = "txn";
  expected["before"] = nlohmann::ordered_json::parse(json::write_document(inst));
  expected["count"] = 18446744073709551615ull;
  EXPECT_EQ(w.text(), expected.dump(2));

  // Reading back from inside the enclosing document, with its positions.
  json::Reader r(w.text());
  r.begin_object("struct Transaction");
  std::optional<Instance> before;
  // Unrelated members are skipped so the reader is positioned at the instance value when
  // deserialize_instance is called.
  while (auto key = r.next_member()) {
    if (*key == "before") {
      before = deserialize_instance(r);
    } else {
      r.skip();
    }
  }
  EXPECT_EQ(before, inst);

  const std::string bad = "{\n  \"before\": {\"id\": 1}\n}";
  json::Reader br(bad);
  br.begin_object("struct Transaction");
  br.next_member();
  EXPECT_EQ(message_of([&] { deserialize_instance(br); }),
            "invalid type: integer `1`, expected a formatted UUID string at line 2 column 20");
}

TEST(Conversions, RequestSettings) {
  const std::string body = R"({"settings": ["Label", "", false, 5, 1024, true]})";
  json::Reader r(body);
  r.begin_object("struct Create");
  r.next_member();
  // Request settings may be given as an array in member order as well as an object.
  EXPECT_EQ(read_request_settings(r), (Settings{"Label", "", false, 5, 1024, true}));

  auto failure = [](const std::string& text) -> std::pair<std::string, JsonCategory> {
    json::Reader reader(text);
    reader.begin_object("struct Create");
    reader.next_member();
    try {
      read_request_settings(reader);
    } catch (const json::ReadError& e) {
      // Messages are prefixed with the member path, such as settings.relay_mbps, so a client sees
      // which field failed.
      return {e.path() + ": " + e.reason(), e.category()};
    }
    return {"", JsonCategory::syntax};
  };
  const std::string fields = R"("label":"L","region":"","relay_enabled":false,"memory_mib":1024)";
  EXPECT_EQ(failure(R"({"settings":{)" + fields + R"(,"relay_mbps":"5","autostart":true}})").first,
            "settings.relay_mbps: invalid type: string \"5\", expected u32");
  EXPECT_EQ(failure(R"({"settings":{)" + fields + R"(,"relay_mbps":5}})").first,
            "settings: missing field `autostart`");
  EXPECT_EQ(failure(R"({"settings":{)" + fields + R"(,"relay_mbps":5,"autostart":true,"x":1}})").first,
            "settings: unknown field `x`, expected one of `label`, `region`, `relay_enabled`, `relay_mbps`, "
            "`memory_mib`, `autostart`");
  // Too many array elements is a data error: the body is JSON that does not fit.
  const auto long_array = failure(R"({"settings":["L","",false,5,1024,true,1]})");
  // An extra element after the six settings is reported as trailing characters and classed as a
  // data error.
  EXPECT_EQ(long_array.first, "settings: trailing characters");
  EXPECT_EQ(long_array.second, JsonCategory::data);
  EXPECT_EQ(failure(R"({"settings":["L","",false,5,1024,true,]})").first, "settings: trailing comma");

  json::Reader m(R"({"labels": 1})");
  m.begin_object("x");
  const auto name = m.next_member();
  // Column 9 is the closing quote of the unknown key "labels".
  EXPECT_EQ(message_of([&] { match_settings_field(m, *name); }),
            "unknown field `labels`, expected one of `label`, `region`, `relay_enabled`, `relay_mbps`, "
            "`memory_mib`, "
            "`autostart` at line 1 column 9");
}

TEST(Conversions, ViewsListMembersInByteOrder) {
  testing::DataDir dir(no_server());
  Instance inst = dir.make_instance();
  inst.id = Uuid::parse("6FA459EAEE8A3CA4894EDB77E160355E");
  inst.revision = 18446744073709551615ull;
  inst.settings.label = " blank first";
  // instance_to_value yields a value whose dump lists members, nested ones included, in byte order
  // of their names rather than write order.
  const std::string text = instance_to_value(inst).dump();
  const std::vector<std::string> order = {
      "\"archived\"", "\"created_at\"",    "\"id\"",         "\"ports\"",
      "\"backend\"",  "\"https\"",         "\"media_end\"",  "\"media_start\"",
      "\"turn\"",     "\"release\"",       "\"request_id\"", "\"revision\"",
      "\"settings\"", "\"autostart\"",     "\"label\"",      "\"memory_mib\"",
      "\"region\"",   "\"relay_enabled\"", "\"relay_mbps\""};
  std::size_t at = 0;
  for (const auto& key : order) {
    // Each search starts at the previous match, so the keys must appear in exactly this order.
    const std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // The id given in upper case without hyphens appears in canonical form, and the label's leading
  // space is kept.
  EXPECT_NE(text.find("\"id\":\"6fa459ea-ee8a-3ca4-894e-db77e160355e\""), std::string::npos);
  EXPECT_NE(text.find("\"revision\":18446744073709551615"), std::string::npos);
  EXPECT_NE(text.find("\" blank first\""), std::string::npos);
}

}  // namespace
}  // namespace sarovel::config
