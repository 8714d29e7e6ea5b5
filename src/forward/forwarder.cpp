#include "forward/forwarder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <stdexcept>

#include "core/error.hpp"
#include "forward/forwarder_state.hpp"

namespace sarovel::forward {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::Acceptor;
using detail::IoExecutor;
using detail::Strand;

namespace {

constexpr auto use_awaitable_tuple = asio::as_tuple(asio::use_awaitable);

// Connections accepted in one go before the accept loop lets other work of its thread run.
constexpr int ACCEPT_BATCH = 64;

bool is_transient_accept_error(int err) {
  // Errors of one pending connection that accept(2) reports on Linux; the next accept may succeed
  // at once.
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ENETDOWN:
    case ECONNRESET:
    case EPERM:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// Strands are made on the io_context executor underneath the caller's (a strand of it, possibly behind
// a type-erased executor), so that connections never share a strand with the caller's.
IoExecutor inner_executor(const asio::any_io_executor& executor) {
  if (auto* io = executor.target<IoExecutor>()) return *io;
  if (auto* s = executor.target<Strand>()) return s->get_inner_executor();
  if (auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return inner_executor(s->get_inner_executor());
  throw std::invalid_argument("The port forwarder runs on an io_context");
}

}  // namespace

namespace detail {

ForwarderState::ForwarderState(const asio::any_io_executor& executor, ConnectionLimitPtr shared,
                               http::TlsHandlePtr tls_handle, std::uint16_t port, const ForwarderTimings& t)
    : io(inner_executor(executor)),
      strand(asio::make_strand(io)),
      acceptor(strand),
      pause_timer(strand),
      check_timer(strand),
      shared_limit(std::move(shared)),
      own_limit(std::make_shared<ConnectionLimit>(t.connection_limit)),
      tls(std::move(tls_handle)),
      backend_port(port),
      timings(t) {}

asio::awaitable<void> ForwarderState::accept_loop() {
  auto self = shared_from_this();
  const int listener = acceptor.native_handle();
  int batch = 0;
  while (!stop_requested) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      accept_one(fd);
      if (++batch == ACCEPT_BATCH) {
        batch = 0;
        co_await asio::post(strand, asio::use_awaitable);
      }
      continue;
    }
    batch = 0;
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [ec] = co_await acceptor.async_wait(Acceptor::wait_read, use_awaitable_tuple);
      if (ec) break;  // cancelled, or the listener was closed
      continue;
    }
    if (stop_requested || err == EBADF || err == ENOTSOCK) break;
    if (is_transient_accept_error(err)) continue;
    // Out of descriptors or memory, or something unexpected: the pending connection stays queued, so
    // wait a moment instead of spinning, then try again. The public port is never given up here.
    accept_pauses.fetch_add(1, std::memory_order_relaxed);
    pause_timer.expires_after(ACCEPT_RETRY_PAUSE);
    auto [ec] = co_await pause_timer.async_wait(use_awaitable_tuple);
    if (ec && stop_requested) break;
  }
  finish();
}

asio::awaitable<void> ForwarderState::check_parked_reads() {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Connection>> owners;
  std::vector<pollfd> parked;
  std::vector<int> fds;
  while (!stop_requested) {
    check_timer.expires_after(timings.parked_read_check_interval);
    auto [ec] = co_await check_timer.async_wait(use_awaitable_tuple);
    if (ec || stop_requested) break;
    owners.clear();
    parked.clear();
    {
      std::lock_guard lock(mutex);
      const auto since = std::chrono::steady_clock::now() - timings.parked_read_check_interval;
      for (auto& [raw, weak] : connections) {
        auto connection = weak.lock();
        if (!connection) continue;
        fds.clear();
        connection->parked_fds(since, fds);
        for (int fd : fds) {
          parked.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
          owners.push_back(connection);
        }
      }
    }
    if (parked.empty() || ::poll(parked.data(), parked.size(), 0) <= 0) continue;
    for (std::size_t i = 0; i < parked.size(); ++i) {
      // Anything to read, an end or an error: let the waiting read meet it. A wake-up that finds
      // nothing (a descriptor closed and reused meanwhile, an event already on its way) is harmless.
      if (parked[i].revents != 0) {
        asio::post(owners[i]->strand(), [connection = owners[i]] { connection->wake_parked_reads(); });
      }
    }
  }
}

void ForwarderState::accept_one(int fd) {
  // Neither limit is waited for: a connection over either is closed before anything is read from
  // it or written to it.
  if (!shared_limit->try_acquire()) {
    ::close(fd);
    return;
  }
  Permit shared_permit(shared_limit);
  if (!own_limit->try_acquire()) {
    shared_permit.release();
    ::close(fd);
    return;
  }
  Permit own_permit(own_limit);

  http::TlsContextPtr context;
  if (tls) context = tls->current();
  auto connection =
      std::make_shared<Connection>(asio::make_strand(io), weak_from_this(), std::move(shared_permit),
                                   std::move(own_permit), std::move(context), backend_port, timings);
  boost::system::error_code ec;
  connection->client().assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  http::adopt_own_socket(connection->client());  // accepted with SOCK_NONBLOCK, never duplicated
  {
    std::lock_guard lock(mutex);
    connections.emplace(connection.get(), connection);
  }
  asio::co_spawn(connection->strand(), connection->run(), asio::detached);
}

void ForwarderState::forget(Connection* connection) {
  std::lock_guard lock(mutex);
  connections.erase(connection);
}

void ForwarderState::request_stop() {
  stop_requested = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  pause_timer.cancel();
  check_timer.cancel();
}

void ForwarderState::finish() {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  stop_requested = true;
  check_timer.cancel();
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live;
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(mutex);
    ended = true;
    live.swap(connections);
    woken.swap(waiters);
    finished.store(true, std::memory_order_release);
  }
  for (auto& [raw, weak] : live) {
    if (auto connection = weak.lock()) {
      asio::post(connection->strand(), [connection] { connection->cut(); });
    }
  }
  for (auto& waiter : woken) asio::post(waiter.executor, std::move(waiter.handler));
}

void ForwarderState::add_waiter(asio::any_io_executor executor,
                                asio::any_completion_handler<void()> handler) {
  {
    std::lock_guard lock(mutex);
    if (!ended) {
      waiters.push_back(Waiter{std::move(executor), std::move(handler)});
      return;
    }
  }
  asio::post(executor, std::move(handler));
}

}  // namespace detail

// -----------------------------------------------------------------------------------------------

void ForwarderHandle::abort() const noexcept {
  if (!state_) return;
  try {
    asio::dispatch(state_->strand, [state = state_] { state->request_stop(); });
  } catch (...) {
    // Only allocation can fail here; the forwarder then ends with its manager.
  }
}

namespace {

// Takes the state by value: the coroutine may run after the handle it was called on is gone.
asio::awaitable<void> join_forwarder(std::shared_ptr<detail::ForwarderState> state) {
  if (!state) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [raw = state.get()](auto handler) {
        asio::any_io_executor executor = asio::prefer(asio::get_associated_executor(handler, raw->io),
                                                      asio::execution::outstanding_work.tracked);
        raw->add_waiter(std::move(executor), std::move(handler));
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> ForwarderHandle::join() const { return join_forwarder(state_); }

bool ForwarderHandle::finished() const noexcept {
  return !state_ || state_->finished.load(std::memory_order_acquire);
}

std::size_t ForwarderHandle::connection_count() const noexcept {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

std::size_t ForwarderHandle::accept_pauses() const noexcept {
  return state_ ? state_->accept_pauses.load(std::memory_order_relaxed) : 0;
}

ForwarderHandle spawn_port_forwarder(const asio::any_io_executor& executor, int listener_fd,
                                     ConnectionLimitPtr shared_limit, http::TlsHandlePtr tls,
                                     std::uint16_t backend_port, const ForwarderTimings& timings) {
  const int flags = ::fcntl(listener_fd, F_GETFL);
  if (flags < 0 || ::fcntl(listener_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(listener_fd);
    throw_os_error(err);
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
    const int err = errno;
    ::close(listener_fd);
    throw_os_error(err);
  }
  auto state = std::make_shared<detail::ForwarderState>(executor, std::move(shared_limit), std::move(tls),
                                                        backend_port, timings);
  boost::system::error_code ec;
  state->acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener_fd, ec);
  if (ec) {
    ::close(listener_fd);
    throw_os_error(ec.value());
  }
  asio::co_spawn(state->strand, state->accept_loop(), asio::detached);
  asio::co_spawn(state->strand, state->check_parked_reads(), asio::detached);
  return ForwarderHandle(std::move(state));
}

}  // namespace sarovel::forward
