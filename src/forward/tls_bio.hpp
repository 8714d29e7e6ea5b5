#pragma once

// The TLS session's BIO. Writes go straight to the socket and never raise SIGPIPE: the forwarder
// must not depend on the process having ignored the signal, and OpenSSL's own socket BIO writes with
// plain write(). While the backend streams a burst, the connection lets writes gather in an output
// buffer and sends them together when the burst pauses (one system call for several records). Reads
// come from a ciphertext buffer that the connection fills through Asio's reactor, which waits through
// the descriptor's existing registration: waiting for readiness with async_wait instead costs an
// epoll_ctl on every wait, one per forwarded request.

#include <openssl/bio.h>

#include <cstddef>

#include "core/error.hpp"

namespace sarovel::forward {

struct TlsIo {
  int fd = -1;            // -1 once the client socket is closed
  char* data = nullptr;   // FORWARD_BUFFER_SIZE bytes of ciphertext while some is unread, else null
  std::size_t begin = 0;  // next unread byte
  std::size_t end = 0;    // end of the bytes read
  bool eof = false;       // the client's TCP end: reads return 0 from here on

  // Gathered ciphertext, sent before anything written after it.
  char* out = nullptr;  // while a burst or the handshake is under way, else null
  std::size_t out_capacity = 0;
  std::size_t out_begin = 0;
  std::size_t out_end = 0;
  bool gather =
      false;  // writes may gather in `out` (set around the handshake and the backend direction's writes)
};

// The BIO method over a TlsIo (set as the BIO's data): reads from its ciphertext input, writes to its
// socket, gathering where it may.
const BIO_METHOD* nosigpipe_method();

// A socket call that failed with `err` may succeed once the socket is ready.
bool retryable(int err);

// The oldest OpenSSL error of this thread, which it clears, under `what`.
Error tls_error(const char* what);

}  // namespace sarovel::forward
