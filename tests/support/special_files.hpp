#pragma once

// Special files as a community server leaves them behind in its directory: a bound Unix socket (a
// control socket) and a FIFO.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace sarovel::testing {

// A socket bound at `path` and left behind, as a server's control socket is.
inline void make_socket(const std::filesystem::path& path) {
  // Bound under a short name and moved into place: a socket address holds at most 107 bytes of path.
  std::string dir = "/tmp/sock-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::filesystem::path bound = std::filesystem::path(dir) / "s";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, bound.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  std::filesystem::rename(bound, path);
  std::filesystem::remove(dir);
}

}  // namespace sarovel::testing
