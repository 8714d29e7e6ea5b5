#pragma once

// A running manager with its maintenance job list, for the runner and submission tests: the stand-in
// server as release, real instances, jobs.json loaded as a real opening loads it.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/storage.hpp"
#include "maintenance/jobs.hpp"
#include "manager/manager.hpp"
#include "manager/start.hpp"
#include "support/start_fixture.hpp"
#include "support/timings.hpp"

namespace sarovel::maintenance::testing {

using namespace std::chrono_literals;
using manager::testing::RunningManager;

inline boost::asio::awaitable<void> start_under_lock(std::shared_ptr<manager::Manager> manager, config::Uuid id) {
  manager::OperationGuard guard = co_await manager::acquire_operation_lock(manager);
  co_await manager::start_instance(manager, id);
}

class JobsManager : public RunningManager {
 public:
  // `lock_wait`: how long a job or an operation waits for the operation lock.
  explicit JobsManager(std::chrono::steady_clock::duration lock_wait = 300ms)
      : RunningManager(manager::testing::isolated_pools(), sarovel::testing::fast_timings(lock_wait, 20s)) {
    (*this)->jobs = std::make_shared<manager::JobList>(load_jobs((*this)->data_dir));
  }

  std::vector<Job> jobs() {
    auto held = (*this)->jobs->lock();
    return *held;
  }
  std::string jobs_file() {
    return config::read_limited_file((*this)->data_dir / config::JOBS_FILE, config::JOBS_FILE_LIMIT);
  }
  // The file and the list in memory hold the same jobs, byte for byte as the file is written.
  void expect_file_matches_memory() { EXPECT_EQ(jobs_file(), serialize_jobs(jobs())); }

  // Settings a snapshot keeps and reads back (a snapshot refuses settings that would not validate).
  config::Uuid instance() {
    return create(config::Settings{"Community", "eu-west", false, 100, 1024, false}).id;
  }
  void start(const config::Uuid& id) { run(start_under_lock(manager(), id)); }
  config::Uuid running_instance() {
    const config::Uuid id = instance();
    start(id);
    return id;
  }

  // Stores a queued job for `request` the way submission stores it.
  Job enqueue(Request request) {
    Job job{config::Uuid::random_v4(), config::Uuid::random_v4(), config::now_rfc3339(), std::string(JOB_QUEUED),
            std::move(request), {}};
    auto held = (*this)->jobs->lock();
    std::vector<Job> copy = *held;
    copy.push_back(job);
    config::write_atomic((*this)->data_dir / config::JOBS_FILE, serialize_jobs(copy));
    *held = std::move(copy);
    return job;
  }

  Job job(const config::Uuid& id) {
    for (const Job& job : jobs()) {
      if (job.id == id) return job;
    }
    throw std::runtime_error("no such job");
  }

  // Waits (at most 60 s) until the job has a final status.
  Job wait_for_end(const config::Uuid& id) {
    const bool ended = sarovel::testing::wait_until(
        [&] {
          const std::string status = job(id).status;
          return status != JOB_QUEUED && status != JOB_RUNNING;
        },
        60s);
    EXPECT_TRUE(ended) << "the job did not end";
    return job(id);
  }
};

}  // namespace sarovel::maintenance::testing
