/*
 * Tests the job records layer in three parts: how jobs and requests are written and read as JSON,
 * what message each refused input gets, and how load_jobs treats the jobs.json file in a temporary
 * directory. Written output is checked byte for byte against literal text, so fixed ids appear
 * inside the expected strings. Reading is checked both for the alternate forms it accepts and for
 * the exact refusal messages, which include line and column. load_jobs cases cover an absent file,
 * unfinished jobs, unknown members, history and size limits, and paths that are not regular files.
 * Each of those cases seeds the file with write_atomic and reads the bytes back afterwards, to
 * show whether loading rewrote the file or left it untouched.
 */
#include "maintenance/jobs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/storage.hpp"
#include "json/reader.hpp"
#include "support/data_dir.hpp"

namespace sarovel::maintenance {
namespace {

namespace fs = std::filesystem;
using config::Uuid;
using sarovel::testing::message_of;
using sarovel::testing::TempDir;

// Fixed ids let expected JSON text spell them out literally; random ids from make_job are used
// where only status or results are compared.
const Uuid JOB_ID = Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid REQUEST_ID = Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid INSTANCE_A = Uuid::parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
const Uuid INSTANCE_B = Uuid::parse("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
const Uuid BACKUP_ID = Uuid::parse("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
// A 64-character release string used only to check that update requests carry the release text
// through unchanged.
const std::string RELEASE(64, 'f');

// Every job gets a fresh random id and request id but the same timestamp, so whole-Job equality
// between saved and loaded jobs also checks that the ids survive.
Job make_job(std::string status, Request request, std::vector<nlohmann::json> results = {}) {
  return Job{Uuid::random_v4(), Uuid::random_v4(),  "2024-05-01T10:00:00Z",
             std::move(status), std::move(request), std::move(results)};
}

Request backup_of(std::vector<Uuid> ids) { return Request{Request::Backup{std::move(ids)}}; }

fs::path jobs_path(const TempDir& dir) { return dir.path() / "jobs.json"; }

// Reads the raw file bytes under an 8,388,608-byte cap (1 << 23), so tests can compare them with
// serialize_jobs output or with the text written before a refused load.
std::string read_jobs_file(const TempDir& dir) { return config::read_limited_file(jobs_path(dir), 1 << 23); }

Request read_request_text(std::string_view text) { return json::read_document<Request>(text); }

// The file keeps job members in field order and request members with the action tag first, but
// result objects come out with keys sorted bytewise (instance_id, result, status).
TEST(JobRecords, FileLayoutIsFieldOrderWithResultKeysInByteOrder) {
  Job job{JOB_ID,
          REQUEST_ID,
          "2024-05-01T10:00:00Z",
          "completed",
          Request{Request::RestoreBackup{INSTANCE_A, BACKUP_ID}},
          {target_completed_result(INSTANCE_A, switch_result(BACKUP_ID, std::nullopt))}};
  const std::string expected = R"([
  {
    "id": "11111111-1111-4111-8111-111111111111",
    "request_id": "22222222-2222-4222-8222-222222222222",
    "created_at": "2024-05-01T10:00:00Z",
    "status": "completed",
    "request": {
      "action": "restore_backup",
      "instance_id": "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa",
      "backup_id": "cccccccc-cccc-4ccc-8ccc-cccccccccccc"
    },
    "results": [
      {
        "instance_id": "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa",
        "result": {
          "backup_id": "cccccccc-cccc-4ccc-8ccc-cccccccccccc",
          "restored_backup_id": null
        },
        "status": "completed"
      }
    ]
  }
])";
  EXPECT_EQ(serialize_jobs({job}), expected);
  // An empty list is written as "[]" with no line breaks, unlike a non-empty list.
  EXPECT_EQ(serialize_jobs({}), "[]");
  // Reading the expected text back yields the same job, so the file layout round-trips.
  EXPECT_EQ(json::read_document<std::vector<Job>>(expected), std::vector<Job>{job});
}

// Unlike the file layout, the API view sorts job and request keys bytewise.
TEST(JobRecords, ApiViewKeysInByteOrder) {
  Job job = make_job("queued", Request{Request::RestoreBackup{INSTANCE_A, BACKUP_ID}});
  const std::string view = job_to_value(job).dump();
  // The view is dumped without indentation, so the first key starts at index 1, just after the
  // opening brace.
  EXPECT_EQ(view.find("\"created_at\""), 1u);
  EXPECT_LT(view.find("\"created_at\""), view.find("\"id\""));
  EXPECT_LT(view.find("\"request\""), view.find("\"request_id\""));
  EXPECT_LT(view.find("\"request_id\""), view.find("\"results\""));
  EXPECT_LT(view.find("\"results\""), view.find("\"status\""));

  EXPECT_EQ(request_to_value(job.request).dump(),
            R"({"action":"restore_backup","backup_id":"cccccccc-cccc-4ccc-8ccc-cccccccccccc",)"
            R"("instance_id":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"})");
  EXPECT_EQ(request_to_value(Request{Request::Update{{INSTANCE_A, INSTANCE_B}, RELEASE}}).dump(),
            R"({"action":"update","instance_ids":["aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa",)"
            R"("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"],"release":")" +
                RELEASE + R"("})");
  EXPECT_EQ(request_to_value(backup_of({INSTANCE_B})).dump(),
            R"({"action":"backup","instance_ids":["bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"]})");
  // A job with no results shows an empty array rather than null or a missing member.
  EXPECT_EQ(job_to_value(job).at("results"), nlohmann::json::array());
}

// Upper-case, braced, "urn:uuid:" and unhyphenated 32-digit ids are all accepted, and the action
// tag may come after the other members.
TEST(JobRecords, RequestAcceptsTagAnywhereArrayFormAndEveryUuidForm) {
  const Request restore{Request::RestoreBackup{INSTANCE_A, BACKUP_ID}};
  EXPECT_EQ(read_request_text(R"({"backup_id": "cccccccc-cccc-4ccc-8ccc-cccccccccccc",
      "instance_id": "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", "action": "restore_backup"})"),
            restore);
  // The array form gives the action first, then the variant's members in declaration order:
  // instance_id, then backup_id.
  EXPECT_EQ(read_request_text(R"(["restore_backup", "{aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa}",
      "urn:uuid:cccccccc-cccc-4ccc-8ccc-cccccccccccc"])"),
            restore);
  EXPECT_EQ(
      read_request_text(R"({"instance_ids": ["aaaaaaaaaaaa4aaa8aaaaaaaaaaaaaaa"], "action": "backup"})"),
      backup_of({INSTANCE_A}));
  EXPECT_EQ(read_request_text(R"({"action": "update", "release": "x", "instance_ids": []})"),
            (Request{Request::Update{{}, "x"}}));
  // Whatever form came in, the file gets lower-case hyphenated text.
  const std::string written = json::write_document(restore);
  EXPECT_NE(written.find("\"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa\""), std::string::npos);
}

// Columns point at the last character read; for example, in the unknown-action case the closing
// quote of "delete" is character 19, and in the missing-action case the closing brace is character
// 20.
TEST(JobRecords, ReaderRefusalsNameTheMemberOrActionAndTheAllowedOnes) {
  struct Case {
    const char* name;
    std::function<void()> read;
    std::string expected;
  };
  const std::string a = R"("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa")";
  // Each helper returns a closure that holds its own copy of the text, so the case outlives the
  // temporary string passed in.
  const auto submit = [](std::string text) { return [text] { json::read_document<SubmitJob>(text); }; };
  const auto request = [](std::string text) { return [text] { read_request_text(text); }; };
  const std::vector<Case> cases = {
      {"unknown action", request(R"({"action": "delete", "instance_ids": []})"),
       "unknown variant `delete`, expected one of `update`, `backup`, `restore_backup` at line 1 column 19"},
      {"missing action", request(R"({"instance_ids": []})"), "missing field `action` at line 1 column 20"},
      {"repeated action", request(R"({"action": "backup", "action": "backup", "instance_ids": []})"),
       "duplicate field `action` at line 1 column 29"},
      {"action not text", request(R"({"action": 5})"),
       "invalid type: integer `5`, expected variant identifier at line 1 column 12"},
      {"unknown update member",
       request(R"({"action": "update", "release": "r", "instance_ids": [], "x": 1})"),
       "unknown field `x`, expected `instance_ids` or `release` at line 1 column 60"},
      {"unknown backup member", request(R"({"instance_ids": [], "release": "r", "action": "backup"})"),
       "unknown field `release`, expected `instance_ids` at line 1 column 30"},
      {"unknown restore member", request(R"({"action": "restore_backup", "instance_ids": []})"),
       "unknown field `instance_ids`, expected `instance_id` or `backup_id` at line 1 column 43"},
      {"missing variant member", request(R"({"action": "restore_backup", "instance_id": )" + a + "}"),
       "missing field `backup_id` at line 1 column 83"},
      {"repeated variant member", request(R"({"action": "backup", "instance_ids": [], "instance_ids": []})"),
       "duplicate field `instance_ids` at line 1 column 55"},
      {"request of the wrong type", request("5"),
       "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
      {"short array form", request(R"(["update", []])"),
       "invalid length 1, expected struct variant Request::Update with 2 elements at line 1 column 14"},
      {"empty array form", request("[]"), "missing field `action` at line 1 column 2"},
      {"bad uuid in list", request(R"({"action": "backup", "instance_ids": ["nope"]})"),
       "invalid UUID length 4: expected 32 hexadecimal digits or the hyphenated 8-4-4-4-12 form at line 1 "
       "column 44"},
      {"submit unknown member", submit(R"({"request_id": )" + a + R"(, "extra": 1})"),
       "unknown field `extra`, expected `request_id` or `operation` at line 1 column 62"},
      {"submit missing operation", submit(R"({"request_id": )" + a + "}"),
       "missing field `operation` at line 1 column 54"},
      {"submit of the wrong type", submit(R"("x")"),
       "invalid type: string \"x\", expected struct SubmitJob at line 1 column 3"},
      {"job of the wrong type", [] { json::read_document<Job>("[[1]]"); },
       "invalid type: sequence, expected a formatted UUID string at line 1 column 2"},
      {"job not an object", [] { json::read_document<Job>("true"); },
       "invalid type: boolean `true`, expected struct Job at line 1 column 4"},
  };
  // The name is streamed into a failing expectation so the report shows which case went wrong.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.read), c.expected) << c.name;
}

// A bad element deep in a submitted operation is reported with a dotted, zero-based path: the 7 is
// the second element, hence [1]. It is classed as a data error, not a syntax error.
TEST(JobRecords, OperationErrorsCarryTheirMemberPath) {
  try {
    json::read_document<SubmitJob>(R"({"request_id": "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa",
        "operation": {"action": "backup", "instance_ids": ["aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", 7]}})");
    FAIL() << "accepted";
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.path(), "operation.instance_ids[1]");
    EXPECT_EQ(e.category(), JsonCategory::data);
  }
}

// Loading with no file gives an empty history and also writes "[]" to disk.
TEST(LoadJobs, AbsentFileIsAnEmptyHistoryAndIsCreated) {
  TempDir dir;
  EXPECT_TRUE(load_jobs(dir.path()).empty());
  EXPECT_EQ(read_jobs_file(dir), "[]");
}

// Only the exact lower-case statuses "running" and "queued" count as unfinished; "Queued" is left
// as it stands, like completed and failed jobs.
TEST(LoadJobs, UnfinishedJobsBecomeInterruptedOthersStayAsTheyAre) {
  TempDir dir;
  const nlohmann::json earlier = target_completed_result(INSTANCE_A, backup_result(BACKUP_ID));
  const std::vector<Job> before = {
      make_job("running", backup_of({INSTANCE_A, INSTANCE_B}), {earlier, target_failed_result(INSTANCE_B)}),
      make_job("queued", backup_of({INSTANCE_A})),
      make_job("Queued", backup_of({INSTANCE_A})),
      make_job("completed", backup_of({INSTANCE_A}), {earlier}),
      make_job("failed", backup_of({INSTANCE_A}), {job_failed_result()}),
  };
  config::write_atomic(jobs_path(dir), serialize_jobs(before));

  const std::vector<Job> loaded = load_jobs(dir.path());
  ASSERT_EQ(loaded.size(), before.size());
  EXPECT_EQ(loaded[0].status, "interrupted");
  // The running job keeps its two earlier results, and the interrupted result is appended as a
  // third.
  ASSERT_EQ(loaded[0].results.size(), 3u);
  EXPECT_EQ(
      loaded[0].results[2].dump(),
      R"({"message":"The manager stopped. Any unfinished data switch was rolled back. Inspect instance )"
      R"(status before retrying.","status":"interrupted"})");
  EXPECT_EQ(loaded[1].status, "interrupted");
  // A queued job had no results, so it ends up with only the interrupted result.
  EXPECT_EQ(loaded[1].results, std::vector<nlohmann::json>{interrupted_result()});
  for (std::size_t i = 2; i < before.size(); ++i) EXPECT_EQ(loaded[i], before[i]) << i;
  // The file is rewritten with the converted jobs, so a restart does not report them as unfinished
  // again.
  EXPECT_EQ(read_jobs_file(dir), serialize_jobs(loaded));

  // Loading again changes nothing: the file is rewritten byte for byte.
  EXPECT_EQ(load_jobs(dir.path()), loaded);
  EXPECT_EQ(read_jobs_file(dir), serialize_jobs(loaded));
}

// Extra members on a job are ignored and disappear when the file is rewritten, and results may
// hold any JSON values. Extra members inside a request stop the whole load.
TEST(LoadJobs, UnknownJobMembersAreDroppedUnknownRequestMembersRefused) {
  TempDir dir;
  const std::string job_text = R"({"id": "11111111-1111-4111-8111-111111111111", "future": {"a": 1},
      "request_id": "22222222-2222-4222-8222-222222222222", "created_at": "t", "status": "completed",
      "request": {"action": "backup", "instance_ids": []}, "results": [1, "two", null]})";
  config::write_atomic(jobs_path(dir), "[" + job_text + "]");
  const std::vector<Job> loaded = load_jobs(dir.path());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].results, (std::vector<nlohmann::json>{1, "two", nullptr}));
  EXPECT_EQ(read_jobs_file(dir).find("future"), std::string::npos);

  const std::string refused = R"([{"id": "11111111-1111-4111-8111-111111111111",
      "request_id": "22222222-2222-4222-8222-222222222222", "created_at": "t", "status": "queued",
      "request": {"action": "backup", "instance_ids": [], "future": 1}, "results": []}])";
  config::write_atomic(jobs_path(dir), refused);
  // Line numbers count the line breaks inside the raw string, so the error lands on its third
  // line.
  EXPECT_EQ(message_of([&] { load_jobs(dir.path()); }),
            "unknown field `future`, expected `instance_ids` at line 3 column 66");
  // A refused load leaves the file exactly as it was.
  EXPECT_EQ(read_jobs_file(dir), refused);
}

TEST(LoadJobs, HistoryAndSizeLimits) {
  TempDir dir;
  std::vector<Job> jobs;
  // A history of exactly JOB_HISTORY_LIMIT jobs still loads.
  for (std::size_t i = 0; i < JOB_HISTORY_LIMIT; ++i) jobs.push_back(make_job("completed", backup_of({})));
  config::write_atomic(jobs_path(dir), serialize_jobs(jobs));
  EXPECT_EQ(load_jobs(dir.path()).size(), JOB_HISTORY_LIMIT);

  jobs.push_back(make_job("queued", backup_of({})));
  const std::string too_many = serialize_jobs(jobs);
  config::write_atomic(jobs_path(dir), too_many);
  EXPECT_EQ(message_of([&] { load_jobs(dir.path()); }), "Job history limit exceeded");
  // Going one job over the limit refuses the load and leaves the file unchanged.
  EXPECT_EQ(read_jobs_file(dir), too_many);

  // White space after the array pads the file to the limit exactly; one byte more is refused.
  std::string padded = serialize_jobs({make_job("queued", backup_of({}))});
  // resize only pads here because the serialized single job is shorter than JOBS_FILE_LIMIT; the
  // trailing spaces count toward the size but are accepted by the reader.
  padded.resize(config::JOBS_FILE_LIMIT, ' ');
  config::write_atomic(jobs_path(dir), padded);
  // At exactly the limit the load succeeds, and the queued job comes back interrupted, which shows
  // the file was really parsed.
  EXPECT_EQ(load_jobs(dir.path()).at(0).status, "interrupted");
  padded = serialize_jobs({make_job("queued", backup_of({}))});
  padded.resize(config::JOBS_FILE_LIMIT + 1, ' ');
  config::write_atomic(jobs_path(dir), padded);
  EXPECT_EQ(message_of([&] { load_jobs(dir.path()); }), "File exceeds its size limit");
}

// Each case is a file that exists but is not a readable job list. Each one must fail with its own
// message and must not be replaced by a fresh empty history.
TEST(LoadJobs, RefusesWhatIsNotAJobListFile) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"object instead of array", [&] { config::write_atomic(jobs_path(dir), "{}"); },
       "invalid type: map, expected a sequence at line 1 column 1"},
      {"text after the array", [&] { config::write_atomic(jobs_path(dir), "[] x"); },
       "trailing characters at line 1 column 4"},
      {"empty file", [&] { config::write_atomic(jobs_path(dir), ""); },
       "EOF while parsing a value at line 1 column 0"},
      {"symbolic link", [&] { fs::create_symlink(dir.path() / "elsewhere.json", jobs_path(dir)); },
       "Symbolic links are not allowed in manager storage"},
      {"directory", [&] { fs::create_directory(jobs_path(dir)); }, "Expected a regular file"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, link or empty directory so that prepare can create the path
    // again; removing a path that is absent does not throw.
    fs::remove(jobs_path(dir));
    c.prepare();
    EXPECT_EQ(message_of([&] { load_jobs(dir.path()); }), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace sarovel::maintenance
