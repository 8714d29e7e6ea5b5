#pragma once

// The shared state of one forwarder: its listener, limits, and the table of its live connections.
// Internal to the forwarder.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "forward/connection.hpp"

namespace sarovel::forward::detail {

struct ForwarderState : std::enable_shared_from_this<ForwarderState> {
  // `executor` runs on an io_context; the forwarder's strands are made on that io_context.
  ForwarderState(const asio::any_io_executor& executor, ConnectionLimitPtr shared, http::TlsHandlePtr tls_handle,
                 std::uint16_t port, const ForwarderTimings& t);

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> check_parked_reads();
  void accept_one(int fd);
  void request_stop();  // on the strand
  void finish();        // on the strand, once the loop has ended
  void add_waiter(asio::any_io_executor executor, asio::any_completion_handler<void()> handler);
  void forget(Connection* connection);

  IoExecutor io;
  Strand strand;
  Acceptor acceptor;
  Timer pause_timer;
  Timer check_timer;
  bool stop_requested = false;  // strand only

  ConnectionLimitPtr shared_limit;
  ConnectionLimitPtr own_limit;
  http::TlsHandlePtr tls;
  std::uint16_t backend_port;
  ForwarderTimings timings;

  struct Waiter {
    asio::any_io_executor executor;  // tracks outstanding work until the waiter is woken
    asio::any_completion_handler<void()> handler;
  };

  // Guards the fields below: connection tasks end on their own strands.
  std::mutex mutex;
  bool ended = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  std::vector<Waiter> waiters;
  std::atomic<bool> finished{false};
  std::atomic<std::size_t> accept_pauses{0};
};

}  // namespace sarovel::forward::detail
