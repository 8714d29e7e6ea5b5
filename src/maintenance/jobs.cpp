/*
 * Reads and writes the maintenance job records: a Request from JSON in either object or array
 * form, jobs and submissions through their field records, the result objects a job collects, and
 * jobs.json on disk. read_request finds the "action" text, turns it into an index through ACTIONS,
 * and uses VARIANT_READERS at that index to read the members. ACTIONS, VARIANT_READERS and the
 * variant's alternatives must stay in the same order, because action() also indexes ACTIONS by
 * operation.index(). load_jobs runs at start-up, and write_job_list handles each later change.
 */
#include "maintenance/jobs.hpp"

#include <array>
#include <utility>

#include "config/storage.hpp"
#include "core/error.hpp"

namespace sarovel::maintenance {
namespace {

constexpr std::string_view ACTION_TAG = "action";
// The expected-type text given to begin_object, begin_array and fail_invalid_type for error
// messages.
constexpr std::string_view REQUEST_EXPECTING = "internally tagged enum Request";
// In the order of the variant's alternatives.
constexpr std::array<std::string_view, 3> ACTIONS = {"update", "backup", "restore_backup"};
// Only the count is checked here; the order of ACTIONS, VARIANT_READERS and the variant must be
// kept matching by hand.
static_assert(std::variant_size_v<decltype(Request::operation)> == ACTIONS.size());

// The index of the action's variant, or the unknown-variant error listing the three actions.
std::size_t action_index(json::Reader& r, std::string_view action) {
  for (std::size_t i = 0; i < ACTIONS.size(); ++i) {
    if (ACTIONS[i] == action) return i;
  }
  json::fail_unknown_variant(r, action, ACTIONS);
}

// The action text at the reader's position, as its variant's index.
std::size_t read_action(json::Reader& r) {
  std::size_t index = 0;
  // with_member_path puts "action" on the error path, so a bad action is reported at that member.
  json::detail::with_member_path(ACTION_TAG, [&] {
    const std::string action = r.string("variant identifier");
    index = action_index(r, action);
  });
  return index;
}

template <typename Variant>
Request read_variant_object(json::Reader& r, json::Reader::Mark start) {
  r.reset(start);
  // Example: {"release":"…","action":"update","instance_ids":[]} is scanned once to find index 0,
  // then read again from its opening brace by Update's record.
  return Request{json::read_record(r, describe(std::type_identity<Variant>{}))};
}

// The array form continues after the action with the variant's members in field order.
template <typename Variant>
Request read_variant_elements(json::Reader& r) {
  const auto& record = describe(std::type_identity<Variant>{});
  Variant out{};
  // Element i+1 holds field i, since element 0 was the action. Example:
  // ["restore_backup","<uuid>"] runs out at i=1 and fails with "invalid length 1, expected struct
  // variant Request::RestoreBackup with 2 elements".
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (!r.next_element()) {
      r.fail_data("invalid length " + std::to_string(i) + ", expected " + std::string(record.expecting) +
                  " with " + std::to_string(record.fields.size()) +
                  (record.fields.size() == 1 ? " element" : " elements"));
    }
    json::detail::with_index_path(i + 1, [&] { record.fields[i].read(r, out); });
  }
  r.end_exact_array();
  return Request{std::move(out)};
}

// Per action, in the order of ACTIONS: how the variant's members are read in each form.
struct VariantReader {
  Request (*object)(json::Reader&, json::Reader::Mark);
  Request (*elements)(json::Reader&);
};
template <typename Variant>
constexpr VariantReader variant_reader() {
  return {read_variant_object<Variant>, read_variant_elements<Variant>};
}
constexpr std::array<VariantReader, ACTIONS.size()> VARIANT_READERS = {
    variant_reader<Request::Update>(), variant_reader<Request::Backup>(),
    variant_reader<Request::RestoreBackup>()};

Request read_request(json::Reader& r) {
  if (r.peek() == json::Token::object) {
    // The tag may follow the variant's members: find it first, then read the object again as the
    // variant's record, which skips the tag.
    const json::Reader::Mark start = r.mark();
    r.begin_object(REQUEST_EXPECTING);
    // An optional, so that no tag found can be told apart from a tag at index 0.
    std::optional<std::size_t> index;
    while (auto key = r.next_member()) {
      if (*key != ACTION_TAG) {
        // Every other member is skipped on this first pass; unknown members are refused only when
        // the variant's record reads the object again.
        r.skip();
        continue;
      }
      // A second "action" member fails even when it repeats the same action.
      if (index) json::fail_duplicate_field(r, ACTION_TAG);
      index = read_action(r);
    }
    if (!index) json::fail_missing_field(r, ACTION_TAG);
    return VARIANT_READERS[*index].object(r, start);
  }
  if (r.peek() == json::Token::array) {
    r.begin_array(REQUEST_EXPECTING);
    // An empty array is reported as a missing "action", the same error as an object without the
    // tag.
    if (!r.next_element()) json::fail_missing_field(r, ACTION_TAG);
    std::size_t index = 0;
    // Index 0 in the path reports a bad action at the array's first element.
    json::detail::with_index_path(0, [&] { index = read_action(r); });
    return VARIANT_READERS[index].elements(r);
  }
  // Anything other than an object or an array fails here.
  r.fail_invalid_type(REQUEST_EXPECTING);
}

nlohmann::json uuid_list_value(const std::vector<config::Uuid>& ids) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& id : ids) list.push_back(id.to_string());
  return list;
}

std::vector<Job> parse_jobs(std::string_view text) {
  std::vector<Job> jobs = json::read_document<std::vector<Job>>(text);
  // The limit is checked after the whole list has parsed, so a file of 51 valid jobs is refused as
  // a whole rather than cut down.
  if (jobs.size() > JOB_HISTORY_LIMIT) throw Error(std::string(JOB_HISTORY_LIMIT_MESSAGE));
  return jobs;
}

void interrupt_unfinished(std::vector<Job>& jobs) {
  for (Job& job : jobs) {
    // Only these two statuses change; completed, failed, interrupted and unknown texts are kept as
    // they are.
    if (job.status == JOB_QUEUED || job.status == JOB_RUNNING) {
      job.status = JOB_INTERRUPTED;
      job.results.push_back(interrupted_result());
    }
  }
}

}  // namespace

// Example: a variant holding RestoreBackup has index 2, which gives "restore_backup".
std::string_view Request::action() const noexcept { return ACTIONS[operation.index()]; }

std::vector<config::Uuid> Request::targets() const {
  if (const auto* update = std::get_if<Update>(&operation)) return update->instance_ids;
  if (const auto* backup = std::get_if<Backup>(&operation)) return backup->instance_ids;
  // Reached only for the third alternative, so std::get cannot throw; the single instance becomes
  // a one-element list.
  return {std::get<RestoreBackup>(operation).instance_id};
}

const json::Record<Request::Update>& describe(std::type_identity<Request::Update>) {
  // A function-local static, built once on the first call. The tag name passed last lets the
  // object read a second time keep its "action" member while other unknown members are refused.
  static const json::Record<Request::Update> record{
      "struct variant Request::Update",
      {json::field<&Request::Update::instance_ids>("instance_ids"),
       json::field<&Request::Update::release>("release")},
      json::UnknownMembers::refuse,
      ACTION_TAG};
  return record;
}

const json::Record<Request::Backup>& describe(std::type_identity<Request::Backup>) {
  static const json::Record<Request::Backup> record{
      "struct variant Request::Backup",
      {json::field<&Request::Backup::instance_ids>("instance_ids")},
      json::UnknownMembers::refuse,
      ACTION_TAG};
  return record;
}

const json::Record<Request::RestoreBackup>& describe(std::type_identity<Request::RestoreBackup>) {
  static const json::Record<Request::RestoreBackup> record{
      "struct variant Request::RestoreBackup",
      {json::field<&Request::RestoreBackup::instance_id>("instance_id"),
       json::field<&Request::RestoreBackup::backup_id>("backup_id")},
      json::UnknownMembers::refuse,
      ACTION_TAG};
  return record;
}

const json::Record<Job>& describe(std::type_identity<Job>) {
  static const json::Record<Job> record{
      "struct Job",
      {json::field<&Job::id>("id"), json::field<&Job::request_id>("request_id"),
       json::field<&Job::created_at>("created_at"), json::field<&Job::status>("status"),
       json::field<&Job::request>("request"), json::field<&Job::results>("results")},
      json::UnknownMembers::skip};
  return record;
}

const json::Record<SubmitJob>& describe(std::type_identity<SubmitJob>) {
  // No unknown-member rule or tag is given, so the record's defaults apply to a submission body.
  static const json::Record<SubmitJob> record{
      "struct SubmitJob",
      {json::field<&SubmitJob::request_id>("request_id"), json::field<&SubmitJob::operation>("operation")}};
  return record;
}

Request deserialize_request(json::Reader& reader) { return read_request(reader); }
Request deserialize_operation(json::Reader& reader) { return read_request(reader); }

nlohmann::json target_completed_result(const config::Uuid& instance_id, nlohmann::json result) {
  return {{"instance_id", instance_id.to_string()}, {"result", std::move(result)}, {"status", JOB_COMPLETED}};
}

nlohmann::json target_failed_result(const config::Uuid& instance_id, std::string_view message) {
  return {{"instance_id", instance_id.to_string()}, {"message", message}, {"status", JOB_FAILED}};
}

nlohmann::json job_failed_result() { return {{"message", JOB_FAILED_MESSAGE}, {"status", JOB_FAILED}}; }

nlohmann::json interrupted_result() {
  return {{"message", JOB_INTERRUPTED_MESSAGE}, {"status", JOB_INTERRUPTED}};
}

nlohmann::json backup_result(const config::Uuid& backup_id) { return {{"backup_id", backup_id.to_string()}}; }

nlohmann::json switch_result(const config::Uuid& backup_id,
                             const std::optional<config::Uuid>& restored_backup_id) {
  return {{"backup_id", backup_id.to_string()},
          {"restored_backup_id",
           restored_backup_id ? nlohmann::json(restored_backup_id->to_string()) : nlohmann::json(nullptr)}};
}

nlohmann::json unchanged_result() { return {{"unchanged", true}}; }

std::string serialize_jobs(const std::vector<Job>& jobs) { return json::write_document(jobs); }

void write_job_list(const fs::path& data_dir, const std::vector<Job>& changed, const std::vector<Job>& held) {
  const fs::path path = data_dir / config::JOBS_FILE;
  try {
    // A failure here may come after the rename, so the file may already hold `changed`.
    config::write_atomic(path, serialize_jobs(changed));
  } catch (...) {
    try {
      // A failure of this write is swallowed so that the bare throw below rethrows the first
      // failure, not this one.
      config::write_atomic(path, serialize_jobs(held));
    } catch (...) {
      // The next write of the list replaces the file all the same.
    }
    throw;
  }
}

std::vector<Job> load_jobs(const fs::path& data_dir) {
  const fs::path path = data_dir / config::JOBS_FILE;
  std::vector<Job> jobs;
  // A link is refused even when it dangles; only a truly absent file means an empty history.
  config::reject_links(path);
  // The read is capped at JOBS_FILE_LIMIT bytes, and parse_jobs then refuses more than
  // JOB_HISTORY_LIMIT jobs.
  if (config::path_exists(path)) jobs = parse_jobs(config::read_limited_file(path, config::JOBS_FILE_LIMIT));
  interrupt_unfinished(jobs);
  // Written at every start, so the file always exists in the layout this version writes (unknown
  // members of jobs dropped) before the first submission.
  config::write_atomic(path, serialize_jobs(jobs));
  return jobs;
}

nlohmann::json request_to_value(const Request& request) {
  // The keys follow the variant's fields, so the API view carries the same member names as the
  // JSON a request is read from.
  nlohmann::json value = {{"action", request.action()}};
  std::visit(
      [&](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, Request::Update>) {
          value["instance_ids"] = uuid_list_value(variant.instance_ids);
          value["release"] = variant.release;
        } else if constexpr (std::is_same_v<V, Request::Backup>) {
          value["instance_ids"] = uuid_list_value(variant.instance_ids);
        } else {
          value["instance_id"] = variant.instance_id.to_string();
          value["backup_id"] = variant.backup_id.to_string();
        }
      },
      request.operation);
  return value;
}

nlohmann::json job_to_value(const Job& job) {
  nlohmann::json results = nlohmann::json::array();
  // Each result is copied as it was stored; nothing checks its shape.
  for (const auto& result : job.results) results.push_back(result);
  return {{"id", job.id.to_string()},
          {"request_id", job.request_id.to_string()},
          {"created_at", job.created_at},
          {"status", job.status},
          {"request", request_to_value(job.request)},
          {"results", std::move(results)}};
}

}  // namespace sarovel::maintenance

namespace sarovel::json {

maintenance::Request Codec<maintenance::Request>::read(Reader& r) {
  return maintenance::deserialize_request(r);
}

// Always writes the object form, "action" first and then the variant's members through its record;
// read accepts this and the array form alike.
void Codec<maintenance::Request>::write(Writer& w, const maintenance::Request& v) {
  w.begin_object();
  w.key("action");
  w.string(v.action());
  std::visit(
      [&](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        write_record_members(w, describe(std::type_identity<V>{}), variant);
      },
      v.operation);
  w.end_object();
}

}  // namespace sarovel::json
