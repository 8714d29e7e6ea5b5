#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

namespace sarovel::platform {

// Owns one file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held so far (its close error is ignored) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Opens an existing regular file for reading, close-on-exec. A symbolic link as the last component is
// not followed (the OS error) and a FIFO is not waited on; anything but a regular file is "Expected a
// regular file". `size`, when given, receives the file's size at the time of opening. Throws the OS
// error.
UniqueFd open_regular_file(const std::filesystem::path& path, std::uint64_t* size = nullptr);

// Reads `fd` from its current offset to its end and hands what it reads to `sink`, piece by piece, so
// that a large file need not be held whole. Never reads more than limit + 1 bytes: past `limit` it
// throws "File exceeds its size limit" without handing on the piece that crossed the limit. Throws the
// OS error of a failed read.
void read_limited(int fd, std::uint64_t limit, const std::function<void(std::string_view)>& sink);

// Makes a completed rename or creation inside `dir` durable. Throws the OS error.
void fsync_directory(const std::filesystem::path& dir);

// Renames `from` to `to` without ever replacing `to` (renameat2 RENAME_NOREPLACE). Returns false when
// `to` exists; throws the OS error on any other failure.
bool rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// An exclusive, non-blocking whole-file lock (flock) on a close-on-exec descriptor, so that a child
// process that the holder spawns never inherits the lock past exec. Released when the object is
// destroyed or reset.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  // Opens (creating with mode 0600 when missing, never following a link, never truncating) and locks
  // `path`. Throws the OS error; EWOULDBLOCK when another descriptor holds the lock.
  static FileLock acquire(const std::filesystem::path& path);

  bool held() const noexcept { return static_cast<bool>(fd_); }
  int fd() const noexcept { return fd_.get(); }
  void release() noexcept { fd_.reset(); }

 private:
  UniqueFd fd_;
};

}  // namespace sarovel::platform
