/*
 * Fills a buffer from the kernel's random source, trying getrandom and then reading /dev/urandom.
 * Each helper loops over short results and retries on EINTR, returning false on any other failure.
 * When both fail, the error thrown is the one from getrandom.
 */
#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"

namespace sarovel::platform {

namespace {

bool fill_from_getrandom(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool fill_from_urandom(std::span<std::byte> out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero bytes also fails, since the loop would otherwise spin forever without filling
    // the buffer.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace

void fill_random(std::span<std::byte> out) {
  if (fill_from_getrandom(out)) return;
  // Saved before the fallback runs, because the fallback's open, read and close calls can
  // overwrite errno.
  const int first = errno;
  if (fill_from_urandom(out)) return;
  with_context("The operating system's random source failed", [&] { throw_os_error(first); });
}

}  // namespace sarovel::platform
