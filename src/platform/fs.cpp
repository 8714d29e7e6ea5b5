/*
 * Small POSIX file helpers. UniqueFd owns a descriptor, and open_regular_file hands one over for
 * read_limited to stream through a sink under a byte cap. fsync_directory and rename_noreplace let
 * callers publish files durably without overwriting one. FileLock keeps its flock through a
 * UniqueFd, so destroying or releasing it closes the descriptor and drops the lock.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "core/error.hpp"

namespace sarovel::platform {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd open_regular_file(const std::filesystem::path& path, std::uint64_t* size) {
  // O_NONBLOCK: a FIFO must be refused below, not waited on until a writer comes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw_os_error();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw_os_error();
  // A directory, device or FIFO opens without blocking but is refused here.
  if (!S_ISREG(info.st_mode)) throw Error("Expected a regular file");
  if (size != nullptr) *size = static_cast<std::uint64_t>(info.st_size);
  return fd;
}

void read_limited(int fd, std::uint64_t limit, const std::function<void(std::string_view)>& sink) {
  constexpr std::uint64_t CHUNK = 65'536;
  // Reading one byte past the limit is how an oversized file is told apart from one of exactly the
  // limit; the cap saturates so that an unlimited read cannot wrap around.
  const std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  const auto buffer_size = static_cast<std::size_t>(std::min(cap, CHUNK));
  const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  std::uint64_t total = 0;
  // With limit 10, cap is 11. An 11-byte file reads 11 bytes, and total 11 > 10 throws before the
  // sink sees them. A 10-byte file ends on a zero-length read.
  while (total < cap) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size, cap - total));
    const ssize_t n = ::read(fd, buffer.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error();
    }
    // A zero-length read is end of file, so the whole content has already reached the sink.
    if (n == 0) return;
    total += static_cast<std::uint64_t>(n);
    if (total > limit) throw Error("File exceeds its size limit");
    sink(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
}

void fsync_directory(const std::filesystem::path& dir) {
  // An empty path, as a bare file name's parent gives, means the current directory.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw_os_error();
  if (::fsync(fd.get()) != 0) throw_os_error();
}

bool rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Both codes mean the target already exists and are reported as false, not thrown.
  if (errno == EEXIST || errno == ENOTEMPTY) return false;
  throw_os_error();
}

FileLock FileLock::acquire(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw_os_error();
  // Only an interrupted call is retried; a lock held elsewhere throws at once instead of waiting.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) throw_os_error();
  }
  return FileLock(std::move(fd));
}

}  // namespace sarovel::platform
