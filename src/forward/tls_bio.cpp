/*
 * Implements an OpenSSL BIO method whose data is a connection's TlsIo. Reads hand out bytes the
 * connection has already put into its ciphertext buffer. Writes either append to the gather buffer
 * or send any gathered bytes together with the new data, using MSG_NOSIGNAL. The method is built
 * once and shared by every session, and the connection must set its TlsIo as the BIO's data before
 * any read or write. tls_error turns this thread's OpenSSL error queue into an Error.
 */
#include "forward/tls_bio.hpp"

#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace sarovel::forward {

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

namespace {

TlsIo& bio_io(BIO* bio) { return *static_cast<TlsIo*>(BIO_get_data(bio)); }

int nosigpipe_write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  TlsIo& io = bio_io(bio);
  const auto size = static_cast<std::size_t>(len);
  // A write is gathered only when all of it fits. With the output capacity at 4 × (8192 + 64) =
  // 32,992 bytes, 30,000 already held and a 5,000-byte write, it goes to the socket instead.
  if (io.gather && io.out != nullptr && io.out_end + size <= io.out_capacity) {
    std::memcpy(io.out + io.out_end, data, size);
    io.out_end += size;
    return len;
  }
  // Gathered bytes go first, in the same system call.
  while (io.out_begin != io.out_end) {
    iovec parts[2] = {{io.out + io.out_begin, io.out_end - io.out_begin}, {const_cast<char*>(data), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    // The bytes sent count the gathered part first. With 100 pending and 150 sent, 50 bytes of
    // `data` went out and 50 is returned. With exactly 100 sent, the loop ends and `data` goes out
    // through send below.
    const ssize_t n = ::sendmsg(io.fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (retryable(errno)) BIO_set_retry_write(bio);
      return -1;
    }
    const auto sent = static_cast<std::size_t>(n);
    const std::size_t pending = io.out_end - io.out_begin;
    if (sent < pending) {
      io.out_begin += sent;
      continue;
    }
    io.out_begin = io.out_end = 0;
    if (sent > pending) return static_cast<int>(sent - pending);
  }
  const ssize_t n = ::send(io.fd, data, size, MSG_NOSIGNAL);
  if (n < 0 && retryable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int nosigpipe_read(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  TlsIo& input = bio_io(bio);
  // With no unread ciphertext and no end seen, the retry flag makes SSL report that it wants to
  // read, and the connection refills `data`.
  if (input.begin == input.end) {
    if (input.eof) return 0;
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::size_t n = std::min(input.end - input.begin, static_cast<std::size_t>(len));
  std::memcpy(data, input.data + input.begin, n);
  input.begin += n;
  return static_cast<int>(n);
}

int nosigpipe_puts(BIO* bio, const char* text) {
  return nosigpipe_write(bio, text, static_cast<int>(std::strlen(text)));
}

long nosigpipe_ctrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // the connection sends gathered output itself, when the backend pauses
    case BIO_CTRL_PENDING: {
      const TlsIo& input = bio_io(bio);
      return static_cast<long>(input.end - input.begin);
    }
    default:
      return 0;
  }
}

int nosigpipe_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The descriptor and the input belong to the connection, which closes and frees them.
int nosigpipe_destroy(BIO* /*bio*/) { return 1; }

}  // namespace

const BIO_METHOD* nosigpipe_method() {
  static BIO_METHOD* method = [] {
    // If BIO_meth_new fails, null is kept in the static and returned on every call.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sarovel socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, nosigpipe_write);
    BIO_meth_set_read(m, nosigpipe_read);
    BIO_meth_set_puts(m, nosigpipe_puts);
    BIO_meth_set_ctrl(m, nosigpipe_ctrl);
    BIO_meth_set_create(m, nosigpipe_create);
    BIO_meth_set_destroy(m, nosigpipe_destroy);
    return m;
  }();
  return method;
}

Error tls_error(const char* what) {
  unsigned long code = ERR_get_error();
  // Only the oldest error is reported. Clearing the rest keeps stale entries from being read by a
  // later TLS call on this thread.
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error(std::string(what) + ": " + reason);
}

}  // namespace sarovel::forward
