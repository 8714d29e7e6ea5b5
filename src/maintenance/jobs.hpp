#pragma once

// Maintenance jobs: the records of jobs.json, the body of a job submission, the outcome objects a job
// collects, the start-up loader and the API view.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/ids.hpp"
#include "json/record.hpp"

namespace sarovel::maintenance {

namespace fs = std::filesystem;

// Submission keeps at most this many jobs (dropping the oldest); a jobs.json with more is refused.
inline constexpr std::size_t JOB_HISTORY_LIMIT = 50;

inline constexpr std::string_view JOB_QUEUED = "queued";
inline constexpr std::string_view JOB_RUNNING = "running";
inline constexpr std::string_view JOB_COMPLETED = "completed";
inline constexpr std::string_view JOB_FAILED = "failed";
inline constexpr std::string_view JOB_INTERRUPTED = "interrupted";

// What administrators read in a job's results: fixed sentences, never an error text.
inline constexpr std::string_view TARGET_FAILED_MESSAGE =
    "Operation failed. Any data switch was rolled back; inspect instance status and host logs.";
// A failed update or restore whose data switch was not rolled back. Its record stays, and the next start
// of the manager recovers the switch:
inline constexpr std::string_view TARGET_LEFT_FOR_RECOVERY_MESSAGE =
    "Operation failed and its data switch could not be rolled back; the manager rolls it back when it next "
    "starts. Restart the manager, then inspect instance status and host logs.";
// Its record vanished, so nothing could roll it back:
inline constexpr std::string_view TARGET_NOT_ROLLED_BACK_MESSAGE =
    "Operation failed and its data switch was not rolled back: its record is gone. Inspect instance status "
    "and host logs before retrying.";
inline constexpr std::string_view JOB_FAILED_MESSAGE =
    "Maintenance could not complete. Check host storage and instance status.";
inline constexpr std::string_view JOB_INTERRUPTED_MESSAGE =
    "The manager stopped. Any unfinished data switch was rolled back. Inspect instance status before "
    "retrying.";

inline constexpr std::string_view JOB_HISTORY_LIMIT_MESSAGE = "Job history limit exceeded";

// What a job does, tagged in JSON by its member "action" ("update", "backup", "restore_backup").
struct Request {
  // Moves the instances to a staged release (its 64-character digest).
  struct Update {
    std::vector<config::Uuid> instance_ids;
    std::string release;
    friend bool operator==(const Update&, const Update&) = default;
  };
  // Takes a snapshot of each instance.
  struct Backup {
    std::vector<config::Uuid> instance_ids;
    friend bool operator==(const Backup&, const Backup&) = default;
  };
  // Puts one of the instance's snapshots back in place of its data.
  struct RestoreBackup {
    config::Uuid instance_id;
    config::Uuid backup_id;
    friend bool operator==(const RestoreBackup&, const RestoreBackup&) = default;
  };

  std::variant<Update, Backup, RestoreBackup> operation;

  // The "action" tag of the variant held.
  std::string_view action() const noexcept;
  // The instances the request works on, in request order.
  std::vector<config::Uuid> targets() const;

  friend bool operator==(const Request&, const Request&) = default;
};

// One maintenance job as jobs.json holds it.
struct Job {
  config::Uuid id;
  config::Uuid request_id;  // the client's request UUID, the submission's replay key
  std::string created_at;
  std::string status;  // one of the JOB_* texts; other texts are kept as they are
  Request request;
  std::vector<nlohmann::json> results;  // JobResult objects, in the order they were appended
  friend bool operator==(const Job&, const Job&) = default;
};

// The body of POST /api/v1/jobs.
struct SubmitJob {
  config::Uuid request_id;
  Request operation;
  friend bool operator==(const SubmitJob&, const SubmitJob&) = default;
};

const json::Record<Request::Update>& describe(std::type_identity<Request::Update>);
const json::Record<Request::Backup>& describe(std::type_identity<Request::Backup>);
const json::Record<Request::RestoreBackup>& describe(std::type_identity<Request::RestoreBackup>);
// Unknown members of a job are skipped (and dropped at the next write); those of a request are refused.
const json::Record<Job>& describe(std::type_identity<Job>);
const json::Record<SubmitJob>& describe(std::type_identity<SubmitJob>);

// A Request at the reader's position: an object with "action" anywhere among the variant's members, or
// an array of the action followed by the variant's members in order.
Request deserialize_request(json::Reader& reader);
// SubmitJob.operation of a submission body; the same rules as deserialize_request.
Request deserialize_operation(json::Reader& reader);

// ---- JobResult objects (free JSON, keys in byte order) ----

// {"instance_id", "result", "status": "completed"}
nlohmann::json target_completed_result(const config::Uuid& instance_id, nlohmann::json result);
// {"instance_id", "message": TARGET_FAILED_MESSAGE (or the sentence given), "status": "failed"}
nlohmann::json target_failed_result(const config::Uuid& instance_id,
                                    std::string_view message = TARGET_FAILED_MESSAGE);
// {"message": JOB_FAILED_MESSAGE, "status": "failed"}
nlohmann::json job_failed_result();
// {"message": JOB_INTERRUPTED_MESSAGE, "status": "interrupted"}
nlohmann::json interrupted_result();

// Result objects inside a completed target: a backup's snapshot; a data switch's safety snapshot and the
// snapshot it restored (null for an update); an update to the release the instance already pins.
nlohmann::json backup_result(const config::Uuid& backup_id);
nlohmann::json switch_result(const config::Uuid& backup_id,
                             const std::optional<config::Uuid>& restored_backup_id);
nlohmann::json unchanged_result();

// ---- jobs.json ----

// The bytes of jobs.json: an array of jobs, oldest first, in the record files' layout ("[]" when empty).
std::string serialize_jobs(const std::vector<Job>& jobs);

// Writes `changed` as <data_dir>/jobs.json for the holder of the job list, whose value is `held`. A
// write can fail after its rename (the directory flush), leaving the file with a change that was not
// made; `held` is then written back at once (best effort) and the failure rethrown.
void write_job_list(const fs::path& data_dir, const std::vector<Job>& changed, const std::vector<Job>& held);
// The start-up load: reads <data_dir>/jobs.json (an absent file is an empty history), marks unfinished
// jobs interrupted and writes the list back, creating the file when it was absent.
std::vector<Job> load_jobs(const fs::path& data_dir);

// ---- API views (free JSON objects, keys in byte order) ----

nlohmann::json request_to_value(const Request& request);
nlohmann::json job_to_value(const Job& job);

}  // namespace sarovel::maintenance

namespace sarovel::json {

template <>
struct Codec<maintenance::Request> {
  static maintenance::Request read(Reader& r);
  static void write(Writer& w, const maintenance::Request& v);
};

}  // namespace sarovel::json
