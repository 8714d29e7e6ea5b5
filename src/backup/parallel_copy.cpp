#include "backup/parallel_copy.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "backup/restore_staging.hpp"
#include "config/storage.hpp"
#include "core/error.hpp"
#include "platform/cpus.hpp"

namespace sarovel::backup {

namespace {

// Copies waiting per worker: enough that a worker finishing a small file finds the next one queued,
// few enough that the descriptors the queue keeps open stay a handful.
constexpr std::size_t QUEUED_PER_WORKER = 4;
constexpr std::size_t MAX_COPY_WORKERS = 8;

}  // namespace

std::size_t copy_worker_count() { return std::min(platform::usable_cpu_count(), MAX_COPY_WORKERS); }

ParallelCopy::ParallelCopy(const BackupOptions& options, CopyFlush flush, std::function<void()> after_copy)
    : options_(options), flush_(flush), after_copy_(std::move(after_copy)) {
  const std::size_t workers = options.copy_workers > 0 ? options.copy_workers : copy_worker_count();
  queue_limit_ = workers * QUEUED_PER_WORKER;
  if (options.fault_hook) {
    // Hooks are written for one copy at a time (tests count chunks or grow a file between them).
    options_.fault_hook = [this, hook = options.fault_hook](std::string_view point) {
      const std::lock_guard lock(hook_mutex_);
      hook(point);
    };
  }
  workers_.reserve(workers);
  // Threads of the copy's own, not tasks of the blocking pool: the copy runs inside a blocking task and
  // waits for its copies, which on that pool would queue behind it and any other such wait, for ever once
  // every thread of the pool is one.
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

ParallelCopy::~ParallelCopy() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool ParallelCopy::add(Job job) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.size() < queue_limit_ || failure_; });
  if (failure_) return false;
  const std::size_t index = results_.size();
  results_.emplace_back();
  queue_.emplace_back(index, std::move(job));
  lock.unlock();
  changed_.notify_all();
  return true;
}

void ParallelCopy::rethrow_earlier_failure() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  if (failure_) std::rethrow_exception(failure_);
}

void ParallelCopy::finish() { rethrow_earlier_failure(); }

void ParallelCopy::record_failure(std::size_t index, std::exception_ptr error) {
  // Called with mutex_ held. The earliest failed copy in queue order is the one a file-by-file copy
  // would have reported; copies queued after it no longer matter.
  if (!failed_index_ || index < *failed_index_) {
    failed_index_ = index;
    failure_ = std::move(error);
  }
  std::erase_if(queue_, [&](const auto& queued) { return queued.first > *failed_index_; });
}

void ParallelCopy::work() {
  while (true) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    auto [index, job] = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    changed_.notify_all();  // room in the queue

    CopiedFile copied;
    std::exception_ptr error;
    try {
      copied = copy_hashed_file(job.source_dir_fd, job.name, job.dest_dir_fd, job.dest_dir, job.allowed,
                                options_, flush_);
      if (job.expected && (copied.bytes != job.expected->bytes || copied.sha256 != job.expected->sha256)) {
        throw Error(std::string(INTEGRITY_FAILED_MESSAGE));
      }
      if (after_copy_) {
        const std::lock_guard hook_lock(hook_mutex_);
        after_copy_();
      }
    } catch (...) {
      error = std::current_exception();
    }
    job.keep_open.reset();

    lock.lock();
    if (error) {
      record_failure(index, std::move(error));
    } else {
      results_[index] = std::move(copied);
    }
    --busy_;
    lock.unlock();
    changed_.notify_all();
  }
}

void flush_copied_tree(int dir_fd, const fs::path& dir) {
  config::report_storage_step(config::StorageStep::directory_flush, dir);
  if (::syncfs(dir_fd) != 0) throw_os_error();
}

}  // namespace sarovel::backup
