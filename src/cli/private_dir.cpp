/*
 * Makes a directory private by stripping its POSIX ACLs and setting mode 0700, all through one
 * descriptor opened without following a link. restrict_data_dir_acl wraps the work in with_context
 * so that every failure carries the restriction message.
 */
#include "cli/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/error.hpp"
#include "platform/fs.hpp"

namespace sarovel::cli {

namespace {

constexpr mode_t PRIVATE_DIR_MODE = 0700;

// Extended attributes in which Linux file systems keep POSIX ACLs.
constexpr const char* ACL_ATTRIBUTES[] = {"system.posix_acl_access", "system.posix_acl_default"};

void remove_acl_attribute(int fd, const char* name) {
  if (::fremovexattr(fd, name) == 0) return;
  const int err = errno;
  // No such ACL, or a file system without ACLs: nothing grants access beyond the mode bits.
  if (err == ENODATA || err == ENOTSUP) return;
  throw_os_error(err);
}

void restrict(const std::filesystem::path& data_dir) {
  platform::UniqueFd fd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw_os_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error();
  // A directory owned by another user id is refused before any attribute or mode is touched.
  if (st.st_uid != ::geteuid()) {
    throw Error("The directory belongs to user id " + std::to_string(st.st_uid) + ", not to this account (" +
                std::to_string(::geteuid()) + ")");
  }
  // Both attributes are tried; a missing one is not an error, since only the mode bits then grant
  // access.
  for (const char* name : ACL_ATTRIBUTES) remove_acl_attribute(fd.get(), name);
  if (::fchmod(fd.get(), PRIVATE_DIR_MODE) != 0) throw_os_error();
  // The mode is read back after the change. The 07777 mask also covers setuid, setgid and sticky
  // bits, so only exactly 0700 passes; 02700, for example, fails.
  if (::fstat(fd.get(), &st) != 0) throw_os_error();
  if ((st.st_mode & 07777) != PRIVATE_DIR_MODE) throw Error("The directory's mode did not change to 0700");
}

}  // namespace

void restrict_data_dir_acl(const std::filesystem::path& data_dir) {
  with_context("Could not restrict manager data ACL", [&] { restrict(data_dir); });
}

}  // namespace sarovel::cli
