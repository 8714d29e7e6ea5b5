#pragma once

// Job submission, the body of POST /api/v1/jobs: replay by request UUID, one active job at a time, the
// targets and what the job will need checked, then a new "queued" job stored in Manager::jobs and
// jobs.json and its runner started. No instance changes here; the runner does all the work.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "maintenance/fault.hpp"
#include "maintenance/jobs.hpp"
#include "maintenance/runner.hpp"

namespace sarovel::manager {
class Manager;
}

namespace sarovel::maintenance {

inline constexpr std::size_t MAX_JOB_TARGETS = 128;

inline constexpr std::string_view JOB_REQUEST_ID_USED_MESSAGE = "Request ID already used";
inline constexpr std::string_view JOB_ACTIVE_MESSAGE = "A maintenance job is already active";
inline constexpr std::string_view JOB_TARGETS_MESSAGE = "Select 1–128 distinct instances";
inline constexpr std::string_view JOB_ARCHIVED_TARGET_MESSAGE = "Unarchive selected instances first";

// Passed on the blocking pool while a submission reads the snapshot or hashes the release, with the job
// list not held.
inline constexpr std::string_view SUBMIT_CHECKING = "submit.checking";

struct SubmitOptions {
  FaultHook fault_hook;
  // Handed to the runner of the new job.
  RunnerOptions runner;
};

// Gives the job the submission made, or the one an earlier submission with the same request UUID and
// an equal operation made (in its current state; nothing is started again). Throws the first failed
// check's message; the job list and jobs.json are then unchanged.
//
// The snapshot read and the release hash (up to 256 MiB) run on the blocking pool without the job list
// held; the checks made under the list are made again, with the list held, before the job is stored,
// so that two submissions still meet one after the other.
boost::asio::awaitable<Job> submit_job(std::shared_ptr<manager::Manager> manager, SubmitJob body,
                                       SubmitOptions options = {});

}  // namespace sarovel::maintenance
