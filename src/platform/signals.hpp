#pragma once

#include <initializer_list>
#include <optional>
#include <vector>

#include <signal.h>

namespace sarovel::platform {

// A peer that closes its end of a socket or pipe must show up as EPIPE on the write, not end the
// manager. Children get the default disposition back at exec.
void ignore_sigpipe();

// Turns the given signals into messages for one thread that waits for them: the handler only writes
// the signal number into a close-on-exec pipe (the classic self-pipe), so no work runs in signal
// context and no thread's signal mask matters. The previous dispositions come back when the object
// is destroyed. Only one SignalPipe may exist at a time.
class SignalPipe {
 public:
  // Throws Error when the pipe or a handler cannot be installed (nothing stays installed then).
  explicit SignalPipe(std::initializer_list<int> signals);
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // Blocks until one of the signals arrives and returns its number, or returns nothing once close()
  // has been called. Signals that arrived before close() are still returned first.
  std::optional<int> wait();

  // Makes wait() return nothing from now on. Safe from any thread.
  void close() noexcept;

 private:
  std::vector<int> signals_;
  std::vector<struct sigaction> previous_;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace sarovel::platform
