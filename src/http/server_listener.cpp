#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "http/server_connection.hpp"

namespace sarovel::http {

// ---------------------------------------------------------------------------------------------------------
// Listener and accept loop

tcp::acceptor bind_listener(const asio::any_io_executor& executor, const asio::ip::address& address,
                            std::uint16_t port, int backlog) {
  tcp::endpoint endpoint(address, port);
  int family = address.is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_os_error();
  auto fail = [fd](int err) {
    ::close(fd);
    throw_os_error(err);
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail(errno);
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) fail(errno);
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) fail(errno);
  if (::listen(fd, backlog) != 0) fail(errno);
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(address.is_v6() ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    throw Error(os_error_text(ec.value()), ec.value());
  }
  return acceptor;
}

namespace {

// Answer bytes that the kernel may hold unsent for a connection: a write completes a step each time
// the client has taken about this much, so an answer moving at 16 KiB/s or more shows progress
// within the stall time.
constexpr std::size_t UNSENT_LOW_WATER = 16 * 1024;

// The connection that makes room in one pool of places (the listener's own, or the reserved ones), under
// the state's mutex, in this order:
//   1. the connection that has been idle the longest (kept alive between requests, or HTTP/2 with no
//      stream open and nothing being written);
//   2. a connection that waits on its client: a TLS handshake, a silent new connection, a partial
//      head, a request body not yet complete, a write that has stalled, an HTTP/2 connection whose
//      open streams all wait so (header block or body in progress, answer held back by the client's
//      flow control); from the address that holds the most connections, the one that has waited the
//      longest.
// A request that a handler works on, or a write that moves, never gives way: none when only such are left.
Connection* choose_victim(const ShutdownHandle::State& state, bool reserved) {
  Connection* idle = nullptr;
  Clock::rep idle_since = 0;
  Connection* waiting = nullptr;
  Clock::rep waiting_since = 0;
  std::size_t waiting_crowd = 0;
  const Clock::rep now = Clock::now().time_since_epoch().count();
  for (const auto& c : state.connections) {
    if (c->evicting || c->reserved != reserved) continue;
    auto [standing, since] = c->standing_at(now);
    if (standing == Standing::idle) {
      if (idle == nullptr || since < idle_since) {
        idle = c.get();
        idle_since = since;
      }
    } else if (standing == Standing::waiting && idle == nullptr) {
      std::size_t crowd = c->address_count != nullptr ? *c->address_count : 0;
      if (waiting == nullptr || crowd > waiting_crowd || (crowd == waiting_crowd && since < waiting_since)) {
        waiting = c.get();
        waiting_since = since;
        waiting_crowd = crowd;
      }
    }
  }
  return idle != nullptr ? idle : waiting;
}

// Whether a new connection may join, under the state's mutex (counting it among the reserved places when it
// takes one). A peer address at its own cap is refused.
// While the listener's own places are not all taken, the newcomer takes one. Else a newcomer from a proven
// address takes a free reserved place; any other newcomer, or a proven one with the reserve full, takes
// the place of the connection that choose_victim picks among the listener's own places; a proven one
// may also take a reserved place from a connection there that gives way. A reserved place never goes
// to a newcomer from an address that is not proven, so a crowd that keeps reconnecting cannot take the
// administrator's connection while its handshake or its head is under way. With nothing to give way, the
// newcomer is refused.
bool admit(ShutdownHandle::State& state, Connection& candidate, const ServerOptions& options) {
  auto same = state.per_address.find(candidate.peer_ip());
  if (same != state.per_address.end() && same->second >= options.max_connections_per_address) return false;
  const std::size_t reserved_open = state.reserved - state.evicting_reserved;
  const std::size_t open = state.connections.size() - state.evicting - reserved_open;
  if (open < options.max_connections) return true;
  const bool proven = options.proven != nullptr && options.reserved_places > 0 &&
                      options.proven->contains(candidate.peer_ip());
  if (proven && reserved_open < options.reserved_places) {
    candidate.reserved = true;
    ++state.reserved;
    return true;
  }
  Connection* victim = choose_victim(state, false);
  if (victim == nullptr && proven) victim = choose_victim(state, true);
  if (victim == nullptr) return false;
  // The newcomer takes the victim's place, in the victim's pool.
  candidate.reserved = victim->reserved;
  if (candidate.reserved) ++state.reserved;
  state.mark_evicting(*victim, true);
  victim->evict();
  return true;
}

void forget(ShutdownHandle::State& state, std::list<std::shared_ptr<Connection>>::iterator position) {
  const auto& conn = *position;
  // Cleared here so that an eviction still queued for this connection does not count it out twice.
  if (conn->evicting) state.mark_evicting(*conn, false);
  if (conn->reserved) --state.reserved;
  auto count = state.per_address.find(conn->peer_ip());
  if (count != state.per_address.end() && --count->second == 0) state.per_address.erase(count);
  state.connections.erase(position);
}

asio::awaitable<void> serve_on_strand(tcp::acceptor& listener, TlsHandlePtr tls, Handler handler,
                                      std::shared_ptr<ShutdownHandle> shutdown, ServerOptions options,
                                      asio::strand<asio::any_io_executor> strand) {
  auto state = shutdown->state();
  asio::steady_timer wake(strand);
  bool already_stopping = false;
  {
    std::lock_guard lock(state->mutex);
    state->strand = strand;
    state->listener = &listener;
    state->wake = &wake;
    already_stopping = state->graceful;
  }
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  auto shared_options = std::make_shared<const ServerOptions>(std::move(options));
  auto context = listener.get_executor();

  while (!already_stopping) {
    auto [ec, socket] =
        co_await listener.async_accept(asio::make_strand(context), asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(state->mutex);
      already_stopping = state->graceful;
    }
    if (already_stopping) break;
    if (ec) {
      // Out of descriptors and the like: wait a moment and accept again.
      wake.expires_after(shared_options->accept_retry_delay);
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Management answers are small and interactive: they go out at once, not after the client's
    // delayed acknowledgement of the previous segment. The kernel holds few answer bytes that it has
    // not yet sent, so a write makes progress as the client takes bytes, which is what tells an
    // answer that moves from one that waits on its client.
    {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const int unsent = static_cast<int>(UNSENT_LOW_WATER);
      (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    }
    std::shared_ptr<Connection> conn;
    std::list<std::shared_ptr<Connection>>::iterator position;
    {
      auto candidate = std::make_shared<Connection>(std::move(socket), state, tls ? tls->current() : nullptr,
                                                    shared_handler, shared_options);
      std::lock_guard lock(state->mutex);
      if (!admit(*state, *candidate, *shared_options)) continue;  // the candidate closes its socket
      conn = std::move(candidate);
      state->connections.push_back(conn);
      auto& count = state->per_address[conn->peer_ip()];
      ++count;
      conn->address_count = &count;
      position = std::prev(state->connections.end());
    }
    asio::co_spawn(conn->executor(), conn->run(),
                   asio::bind_cancellation_slot(conn->cancellation_slot(),
                                                [state, position](std::exception_ptr) {
                                                  {
                                                    std::lock_guard lock(state->mutex);
                                                    forget(*state, position);
                                                  }
                                                  state->poke(false);
                                                }));
  }

  boost::system::error_code ignored;
  listener.close(ignored);
  // Drain: wait for the open connections to finish, cutting them when the grace period ends.
  for (;;) {
    std::optional<Clock::time_point> deadline;
    bool forced = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->connections.empty()) break;
      deadline = state->deadline;
      forced = state->forced;
    }
    if (!forced && deadline && Clock::now() >= *deadline) {
      shutdown->shutdown();
      continue;
    }
    wake.expires_at(!forced && deadline ? *deadline : Clock::time_point::max());
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::lock_guard lock(state->mutex);
  state->listener = nullptr;
  state->wake = nullptr;
  state->strand.reset();
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor listener, TlsHandlePtr tls, Handler handler,
                            std::shared_ptr<ShutdownHandle> shutdown, ServerOptions options) {
  if (!shutdown) shutdown = std::make_shared<ShutdownHandle>();
  auto strand = asio::make_strand(listener.get_executor());
  co_await asio::co_spawn(strand,
                          serve_on_strand(listener, std::move(tls), std::move(handler), shutdown,
                                          std::move(options), strand),
                          asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------------------
// The shutdown handle

ShutdownHandle::ShutdownHandle() : state_(std::make_shared<State>()) {}
ShutdownHandle::~ShutdownHandle() = default;

void ShutdownHandle::graceful_shutdown(std::optional<Clock::duration> grace) {
  std::list<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->graceful) return;
    if (grace) state_->deadline = Clock::now() + *grace;
    state_->graceful = true;
    open = state_->connections;
  }
  for (auto& c : open) c->request_graceful();
  state_->poke(true);
}

void ShutdownHandle::shutdown() {
  std::list<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->forced) return;
    state_->graceful = true;
    state_->forced = true;
    open = state_->connections;
  }
  for (auto& c : open) c->force_close();
  state_->poke(true);
}

std::size_t ShutdownHandle::connection_count() const { return state_->count(); }

std::size_t ShutdownHandle::idle_connection_count() const { return state_->count(Standing::idle); }

std::size_t ShutdownHandle::waiting_connection_count() const { return state_->count(Standing::waiting); }

}  // namespace sarovel::http
