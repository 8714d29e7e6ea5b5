// The API description served at /api/v1/openapi.json, read member by member: every operation's summary,
// request body and answers, the path parameters, the schemas and the order of members that the fixed
// text promises. The route set itself is compared with the router in router_test.cpp.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/assets.hpp"

namespace sarovel::api {
namespace {

using Json = nlohmann::ordered_json;

// The served asset is parsed as `ordered_json`, which keeps members in file order. Every `keys_of`
// comparison below therefore checks order as well as content.
Json document() { return Json::parse(asset_bytes("openapi.json")); }

// The keys come back in document order because `Json` is `ordered_json`.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// This is the one schema used for every UUID: path parameters, `request_id` and the job and backup
// ids.
const Json UUID_STRING = {{"type", "string"}, {"format", "uuid"}};

// Builds a reference into components/schemas. For example, `ref("Create")` gives
// `{"$ref":"#/components/schemas/Create"}`.
Json ref(const std::string& schema) { return {{"$ref", "#/components/schemas/" + schema}}; }

// Every request body in the document is required and offered only as application/json.
Json body_of(const Json& schema) {
  return {{"required", true}, {"content", {{"application/json", {{"schema", schema}}}}}};
}

// Every path parameter is a required UUID taken from the path.
Json path_parameter(const std::string& name) {
  return {{"name", name}, {"in", "path"}, {"required", true}, {"schema", UUID_STRING}};
}

struct Operation {
  std::string path;
  std::string method;
  std::string summary;
  Json request_body;  // null: none
  // The answers are (status code, description) pairs in document order, for example 200, then 400,
  // then 409 for creation.
  std::vector<std::pair<std::string, std::string>> answers;
};

// The login body is written inline rather than referenced. Its token must be exactly 64 characters
// long.
const Json LOGIN_BODY = {{"type", "object"},
                         {"additionalProperties", false},
                         {"required", {"token"}},
                         {"properties", {{"token", {{"type", "string"}, {"minLength", 64}, {"maxLength", 64}}}}}};

// The operations in document order, as the API's reference lists them.
std::vector<Operation> expected_operations() {
  // Entries are compared to the parsed document by index, so this order is promised too. Methods
  // sharing a path sit together because the document groups them under one path item.
  return {
      {"/status", "get", "Host information and port pools", nullptr, {{"200", "Host status"}}},
      {"/instances", "get", "Instances, endpoints and process status", nullptr, {{"200", "Instance list"}}},
      {"/instances",
       "post",
       "Create a stopped instance; request_id makes matching retries idempotent",
       body_of(ref("Create")),
       {{"200", "Created or previously created instance"},
        {"400", "Invalid settings"},
        {"409", "Capacity, port, storage or idempotency conflict"}}},
      {"/instances/{id}",
       "put",
       "Save settings for a stopped instance using its current revision",
       body_of(ref("Update")),
       {{"200", "Updated instance"}, {"409", "Running, archived or stale revision"}}},
      {"/instances/{id}/start",
       "post",
       "Start and verify the community identity before opening ingress",
       nullptr,
       {{"200", "Running"}, {"409", "Startup failed"}}},
      {"/instances/{id}/stop", "post", "Close ingress and stop the owned process tree", nullptr, {{"200", "Stopped"}}},
      {"/instances/{id}/restart", "post", "Stop then start the same identity and ports", nullptr,
       {{"200", "Restarted"}}},
      {"/instances/{id}/owner-code", "post",
       "Explicitly reveal the private community claim code; audited and never cached", nullptr,
       {{"200", "Owner code"}}},
      {"/instances/{id}/archive", "post", "Archive a stopped instance, retaining data and port assignments",
       nullptr, {{"200", "Archived"}}},
      {"/instances/{id}/restore", "post", "Restore an archived instance without starting it", nullptr,
       {{"200", "Restored"}}},
      {"/tls/reload",
       "post",
       "Reload the configured certificate pair; keep the old pair on validation failure",
       nullptr,
       {{"200", "Reloaded"}, {"409", "TLS disabled or certificate invalid"}}},
      {"/audit", "get", "Last 200 recorded lifecycle operations", nullptr, {{"200", "Audit events"}}},
      {"/session", "get", "Current browser session CSRF token", nullptr, {{"200", "Session"}}},
      {"/session",
       "post",
       "Exchange administrator token for an HttpOnly browser session; exact Origin required",
       body_of(LOGIN_BODY),
       {{"200", "Session created"}, {"401", "Invalid token"}, {"429", "Login rate limit"}}},
      {"/logout", "post", "Revoke the current browser session", nullptr, {{"200", "Logged out"}}},
      {"/openapi.json", "get", "This API document", nullptr, {{"200", "OpenAPI 3.1 document"}}},
      {"/releases", "get", "Locally staged trusted releases", nullptr, {{"200", "Release catalog"}}},
      {"/jobs", "get", "Latest 50 jobs and per-instance results", nullptr, {{"200", "Job list"}}},
      {"/jobs",
       "post",
       "Queue update, backup or snapshot restore; retry with the same request UUID",
       body_of(ref("SubmitJob")),
       {{"202", "Job accepted; poll GET /jobs"},
        {"409", "Active job, invalid targets, missing release or storage conflict"}}},
      {"/instances/{id}/backups", "get", "List snapshots belonging to this instance", nullptr,
       {{"200", "Snapshot summaries"}}},
      {"/instances/{id}/backups/{backup_id}",
       "delete",
       "Permanently delete a snapshot",
       nullptr,
       {{"200", "Deleted"}, {"409", "Operation could not complete"}}},
  };
}

TEST(OpenApiDocument, TopLevelInfoServersAndSecurity) {
  const Json doc = document();
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  const Json& info = doc.at("info");
  // `keys_of` preserves order, so title, version and description must also appear in that order.
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"title", "version", "description"}));
  EXPECT_EQ(info.at("title"), "Sarovel Cluster Manager");
  EXPECT_EQ(info.at("version"), "0.1.0");
  EXPECT_EQ(info.at("description"),
            "Single-host instance administration. All /api/v1 routes require a bearer token or an "
            "authenticated browser session except POST /session. Browser writes additionally require an "
            "exact Origin and X-CSRF-Token. See api.md for lifecycle semantics and examples.");
  // Paths in the document are relative to this server URL. For example, "/status" is served at
  // /api/v1/status.
  EXPECT_EQ(doc.at("servers"), Json::parse(R"([{"url":"/api/v1"}])"));
  // Bearer auth applies to every operation unless an operation overrides it, which only the login
  // does.
  EXPECT_EQ(doc.at("security"), Json::parse(R"([{"bearerAuth":[]}])"));
  const Json& components = doc.at("components");
  EXPECT_EQ(keys_of(components), (std::vector<std::string>{"securitySchemes", "schemas"}));
  EXPECT_EQ(components.at("securitySchemes"), Json::parse(R"({"bearerAuth":{"type":"http","scheme":"bearer"}})"));
  // A fixed text with two-space indentation.
  EXPECT_EQ(std::string(asset_bytes("openapi.json")).substr(0, 24), "{\n  \"openapi\": \"3.1.0\",\n");
}

// The test collects each operation in document order, checking member layout on the way, and then
// compares the whole list against `expected_operations`.
TEST(OpenApiDocument, EveryOperationInDocumentOrderWithItsBodyAndAnswers) {
  const Json doc = document();
  std::vector<Operation> found;
  for (const auto& [path, item] : doc.at("paths").items()) {
    SCOPED_TRACE(path);
    // Path parameters come first, one per braced segment, in path order.
    std::vector<Json> parameters;
    // `id` is tried before `backup_id`, which matches their order in
    // /instances/{id}/backups/{backup_id}.
    for (const std::string name : {"id", "backup_id"}) {
      if (path.find("{" + name + "}") != std::string::npos) parameters.push_back(path_parameter(name));
    }
    if (parameters.empty()) {
      EXPECT_FALSE(item.contains("parameters"));
    } else {
      // When a path has parameters, they must be the path item's first member.
      EXPECT_EQ(item.begin().key(), "parameters");
      EXPECT_EQ(item.at("parameters"), Json(parameters));
    }
    for (const auto& [method, operation] : item.items()) {
      // `parameters` belongs to the path item, not to a method, so it is skipped.
      if (method == "parameters") continue;
      SCOPED_TRACE(method);
      std::vector<std::string> members = keys_of(operation);
      if (path == "/session" && method == "post") {
        // The login needs no credentials, and says so first.
        ASSERT_FALSE(members.empty());
        EXPECT_EQ(members.front(), "security");
        // An empty security array overrides the global bearer requirement for this operation
        // alone.
        EXPECT_EQ(operation.at("security"), Json::array());
        members.erase(members.begin());
      }
      std::vector<std::string> expected_members{"summary", "responses"};
      // Inserting at position one puts `requestBody` between `summary` and `responses`, which is
      // the only order accepted.
      if (operation.contains("requestBody")) expected_members.insert(expected_members.begin() + 1, "requestBody");
      EXPECT_EQ(members, expected_members);

      // A missing request body becomes null, matching the `nullptr` entries in the expected list.
      Operation op{path, method, operation.at("summary").get<std::string>(),
                   operation.contains("requestBody") ? Json(operation.at("requestBody")) : Json(nullptr),
                   {}};
      for (const auto& [status, answer] : operation.at("responses").items()) {
        // Answers carry a description only, no schema.
        EXPECT_EQ(keys_of(answer), std::vector<std::string>{"description"}) << status;
        op.answers.emplace_back(status, answer.at("description").get<std::string>());
      }
      found.push_back(std::move(op));
    }
  }

  const std::vector<Operation> expected = expected_operations();
  // The sizes are asserted first, so the indexed comparisons below cannot read past either list.
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].method + " " + expected[i].path);
    EXPECT_EQ(found[i].path, expected[i].path);
    EXPECT_EQ(found[i].method, expected[i].method);
    EXPECT_EQ(found[i].summary, expected[i].summary);
    // The whole body object is compared, so `required: true` and the media type are checked along
    // with the schema reference.
    EXPECT_EQ(found[i].request_body, expected[i].request_body);
    EXPECT_EQ(found[i].answers, expected[i].answers);
  }
}

// Every object schema refuses unknown members and lists `required` in the order of its properties.
void expect_closed_object(const Json& schema, const std::vector<std::string>& properties) {
  EXPECT_EQ(schema.at("type"), "object");
  EXPECT_EQ(schema.at("additionalProperties"), false);
  EXPECT_EQ(keys_of(schema.at("properties")), properties);
  // `required` equal to the property keys means every property is required, and listed in the same
  // order.
  EXPECT_EQ(schema.at("required").get<std::vector<std::string>>(), properties);
}

TEST(OpenApiDocument, SchemasAsTheRecordsReadThem) {
  const Json schemas = document().at("components").at("schemas");
  // Exactly these five schemas exist, in this order.
  EXPECT_EQ(keys_of(schemas), (std::vector<std::string>{"Settings", "Create", "Update", "Maintenance", "SubmitJob"}));

  const Json& settings = schemas.at("Settings");
  expect_closed_object(settings,
                       {"label", "region", "relay_enabled", "relay_mbps", "memory_mib", "autostart"});
  // The ranges are enforced exactly: label 1 to 60 characters, region up to 40, relay 5 to 1000
  // Mbps and memory 1024 to 16384 MiB.
  EXPECT_EQ(settings.at("properties"),
            Json::parse(R"({"label":{"type":"string","minLength":1,"maxLength":60},
                            "region":{"type":"string","maxLength":40},
                            "relay_enabled":{"type":"boolean"},
                            "relay_mbps":{"type":"integer","minimum":5,"maximum":1000},
                            "memory_mib":{"type":"integer","minimum":1024,"maximum":16384},
                            "autostart":{"type":"boolean"}})"));

  expect_closed_object(schemas.at("Create"), {"request_id", "settings"});
  EXPECT_EQ(schemas.at("Create").at("properties").at("request_id"), UUID_STRING);
  EXPECT_EQ(schemas.at("Create").at("properties").at("settings"), ref("Settings"));

  expect_closed_object(schemas.at("Update"), {"revision", "settings"});
  // A revision is at least 1, so zero never names a valid revision.
  EXPECT_EQ(schemas.at("Update").at("properties").at("revision"), Json::parse(R"({"type":"integer","minimum":1})"));
  EXPECT_EQ(schemas.at("Update").at("properties").at("settings"), ref("Settings"));

  // The three variants are told apart only by their constant `action` value.
  const Json& variants = schemas.at("Maintenance").at("oneOf");
  ASSERT_EQ(variants.size(), 3u);
  // Update and backup share this target list: 1 to 128 distinct UUIDs.
  const Json targets = Json::parse(
      R"({"type":"array","items":{"type":"string","format":"uuid"},"minItems":1,"maxItems":128,"uniqueItems":true})");
  expect_closed_object(variants[0], {"action", "instance_ids", "release"});
  EXPECT_EQ(variants[0].at("properties").at("action"), Json::parse(R"({"const":"update"})"));
  EXPECT_EQ(variants[0].at("properties").at("instance_ids"), targets);
  // A release is exactly 64 lowercase hexadecimal characters.
  EXPECT_EQ(variants[0].at("properties").at("release"),
            Json::parse(R"({"type":"string","pattern":"^[a-f0-9]{64}$"})"));
  expect_closed_object(variants[1], {"action", "instance_ids"});
  EXPECT_EQ(variants[1].at("properties").at("action"), Json::parse(R"({"const":"backup"})"));
  EXPECT_EQ(variants[1].at("properties").at("instance_ids"), targets);
  // A backup restore names a single instance with `instance_id`, not an array of targets.
  expect_closed_object(variants[2], {"action", "instance_id", "backup_id"});
  EXPECT_EQ(variants[2].at("properties").at("action"), Json::parse(R"({"const":"restore_backup"})"));
  EXPECT_EQ(variants[2].at("properties").at("instance_id"), UUID_STRING);
  EXPECT_EQ(variants[2].at("properties").at("backup_id"), UUID_STRING);

  expect_closed_object(schemas.at("SubmitJob"), {"request_id", "operation"});
  EXPECT_EQ(schemas.at("SubmitJob").at("properties").at("request_id"), UUID_STRING);
  // A job submission wraps a maintenance variant under `operation`, next to its own `request_id`.
  EXPECT_EQ(schemas.at("SubmitJob").at("properties").at("operation"), ref("Maintenance"));
}

}  // namespace
}  // namespace sarovel::api
