#pragma once

// Copies many files at once: a fixed number of worker threads take copies from a bounded queue that
// one walking thread fills, each file copied and hashed in one pass over its bytes (copy_hashed_file).
// SHA-256 costs about as much as the copy itself, so one core hashing at a time would be the limit of
// a backup or a restore staging; several files in flight also overlap the per-file system calls.
//
// Memory stays flat however large the tree: each worker has one copy buffer, the queue holds at most a
// few copies per worker, and what grows is only one result per queued file.
//
// Errors keep the order of a copy made file by file: the copy that fails first in queue order gives
// the error, copies queued after it are dropped, and the caller learns it from add() returning false.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/copy.hpp"

namespace sarovel::backup {

// The number of copies in flight: the processors this process may run on, at most 8.
std::size_t copy_worker_count();

class ParallelCopy {
 public:
  // `flush` applies to every copy. `after_copy`, when set, runs after each successful copy (on a worker
  // thread, never two at once); the fault hook of `options` never runs on two threads at once either.
  // `options.copy_workers` copies run at once (0: copy_worker_count()).
  explicit ParallelCopy(const BackupOptions& options, CopyFlush flush = CopyFlush::deferred,
                        std::function<void()> after_copy = {});
  // Drops the copies not yet started and waits for those running.
  ~ParallelCopy();
  ParallelCopy(const ParallelCopy&) = delete;
  ParallelCopy& operator=(const ParallelCopy&) = delete;

  struct Job {
    int source_dir_fd = -1;
    int dest_dir_fd = -1;
    // Keeps the two directory descriptors open until the copy is done.
    std::shared_ptr<const void> keep_open;
    std::string name;
    fs::path dest_dir;  // names dest_dir_fd in the storage steps reported
    std::uint64_t allowed = 0;
    // When set, a copy whose size or digest differs fails with "Backup integrity check failed".
    std::optional<CopiedFile> expected;
  };

  // Queues one copy (waiting while the queue is full). The copy's result is result(n) for the n-th job
  // added, counting from 0. Returns false, and queues nothing, once a copy has failed: the caller stops
  // and calls finish().
  bool add(Job job);

  // Waits for every queued copy; throws the error of the first failed copy in queue order.
  void finish();

  // The result of the n-th copy; valid after finish() returned.
  const CopiedFile& result(std::size_t n) const { return results_[n]; }

  // Waits for the copies queued so far and throws the first failed copy's error, if any; for a caller
  // whose own later failure must not hide an earlier copy's.
  void rethrow_earlier_failure();

 private:
  void work();
  void record_failure(std::size_t index, std::exception_ptr error);

  BackupOptions options_;
  CopyFlush flush_;
  std::function<void()> after_copy_;
  std::mutex hook_mutex_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::size_t, Job>> queue_;
  std::deque<CopiedFile> results_;
  std::size_t queue_limit_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::optional<std::size_t> failed_index_;
  std::exception_ptr failure_;
  std::vector<std::thread> workers_;
};

// Flushes a copied tree, files and directories alike, with one flush of the file system that
// `dir_fd` is on (reported as a directory_flush of `dir`): one journal commit for the whole tree where a
// flush per file would cost one each.
void flush_copied_tree(int dir_fd, const fs::path& dir);

}  // namespace sarovel::backup
