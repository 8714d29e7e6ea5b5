#pragma once

// The immutable attribute (what `chattr +i` sets): a file that nobody, root included, may remove or
// change. Tests use it to stand for a leftover the manager cannot remove. Setting it needs root (or
// CAP_LINUX_IMMUTABLE) and a file system that keeps the attribute; the helpers report whether it took.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace sarovel::testing {

inline bool set_immutable_flag(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

inline bool make_immutable(const std::filesystem::path& path) { return set_immutable_flag(path, true); }
inline void clear_immutable(const std::filesystem::path& path) { set_immutable_flag(path, false); }

// Sets the attribute for its lifetime and always clears it again, so that the test's directory can be
// removed even when an assertion ends the test early.
class ImmutableFile {
 public:
  explicit ImmutableFile(std::filesystem::path path) : path_(std::move(path)), set_(make_immutable(path_)) {}
  ~ImmutableFile() {
    if (set_) clear_immutable(path_);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool set() const { return set_; }

 private:
  std::filesystem::path path_;
  bool set_;
};

}  // namespace sarovel::testing
