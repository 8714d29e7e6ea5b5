#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Connections taken from the listen queue in one turn of the accept loop, beyond the one it waited for: as
// many as the queue holds (the listen backlog).
constexpr std::size_t ACCEPT_BATCH = 128;

// Chooses, under the state's mutex, the connection that makes room among those that `among` accepts (one
// pool of places, or one address), in this order:
//   1. the connection that has been idle the longest (kept alive between requests, or HTTP/2 with no
//      stream open and nothing being written);
//   2. a connection that waits on its client: a TLS handshake, a silent new connection, a partial
//      head, a request body not yet complete, a write that has stalled, an HTTP/2 connection whose
//      open streams all wait so (header block or body in progress, answer held back by the client's
//      flow control); from the address that holds the most connections, the one that has waited the
//      longest.
// A request that a handler works on, or a write that moves, never gives way: null when only such are left.
//
// The choice is final (Connection::choose): the chosen connection takes on no new request from this moment.
// A connection that has turned busy since the look at it stays, and the next in line is asked. Under a crowd
// that asks again the moment it is answered, the connections idle the longest are the ones whose next
// requests the manager's threads are about to read, and the look at a thousand connections (or a pause of
// the listener's thread) lasts as long as several reads: every connection in line is asked, a few at a
// time in order, so that a newcomer is refused only when none idles or waits.
template <typename Among>
std::shared_ptr<Connection> choose_victim(const ShutdownHandle::State& state, Among among) {
  // The order as one key: idle ones first, the longest idle first; then waiting ones, from the address that
  // holds the most connections first, the longest waiting first.
  struct Candidate {
    bool waiting;
    std::size_t crowd;
    Clock::rep since;
    const std::shared_ptr<Connection>* connection;
    bool operator<(const Candidate& other) const {
      if (waiting != other.waiting) return !waiting;
      if (crowd != other.crowd) return crowd > other.crowd;
      return since < other.since;
    }
  };
  constexpr std::ptrdiff_t IN_ORDER_AT_ONCE = 32;
  std::vector<Candidate> candidates;
  const Clock::rep looked = Clock::now().time_since_epoch().count();
  for (const auto& c : state.connections) {
    if (c->evicting || !among(*c)) continue;
    auto [standing, since] = c->standing_at(looked);
    if (standing == Standing::idle) {
      candidates.push_back({false, 0, since, &c});
    } else if (standing == Standing::waiting) {
      candidates.push_back({true, c->address->connections, since, &c});
    }
  }
  for (auto next = candidates.begin(); next != candidates.end();) {
    auto until = candidates.end() - next > IN_ORDER_AT_ONCE ? next + IN_ORDER_AT_ONCE : candidates.end();
    std::partial_sort(next, until, candidates.end());
    const Clock::rep now = Clock::now().time_since_epoch().count();
    for (; next != until; ++next) {
      if ((*next->connection)->choose(now)) return *next->connection;
    }
  }
  return nullptr;
}

// What the listener does with a newcomer: let it in (in a reserved place or not), close it, or let it in in
// the place of `victim`, which has been chosen and gives way.
struct Admission {
  enum class Verdict { enter, refuse, replace } verdict = Verdict::refuse;
  bool reserved = false;
  std::shared_ptr<Connection> victim;
};

// Lets the newcomer in in the place of the connection that choose_victim picks among those that `among`
// accepts, under the state's mutex: the chosen connection no longer counts against its places nor against
// its address, and closes once it is told on its own strand. Refused when none may make room.
template <typename Among>
Admission replace(ShutdownHandle::State& state, Among among) {
  auto victim = choose_victim(state, among);
  if (!victim) return {};
  state.mark_evicting(*victim, true);
  return {Admission::Verdict::replace, victim->reserved, std::move(victim)};
}

// Where a new connection may go, under the state's mutex.
// A newcomer from an address at its own cap may only take the place of a connection of that address.
// While the listener's own places are not all taken, the newcomer takes one. Else a newcomer from a proven
// address takes a free reserved place; any other newcomer, or a proven one with the reserve full, takes
// the place of the connection that choose_victim picks among the listener's own places; a proven one
// may also take a reserved place from a connection there that gives way. A reserved place never goes
// to a newcomer from an address that is not proven, so a crowd that keeps reconnecting cannot take the
// administrator's connection while its handshake or its head is under way. With nothing to give way, the
// newcomer is refused.
Admission admit(ShutdownHandle::State& state, const Connection& candidate, const ServerOptions& options) {
  const std::string& ip = candidate.peer_ip();
  auto same = state.per_address.find(ip);
  if (same != state.per_address.end() &&
      same->second.connections - same->second.evicting >= options.max_connections_per_address) {
    return replace(state, [&](const Connection& c) { return c.peer_ip() == ip; });
  }
  const std::size_t reserved_open = state.reserved - state.evicting_reserved;
  const std::size_t open = state.connections.size() - state.evicting - reserved_open;
  if (open < options.max_connections) return {Admission::Verdict::enter};
  const bool proven =
      options.proven != nullptr && options.reserved_places > 0 && options.proven->contains(ip);
  if (proven && reserved_open < options.reserved_places) return {Admission::Verdict::enter, true};
  auto admission = replace(state, [](const Connection& c) { return !c.reserved; });
  if (admission.verdict == Admission::Verdict::refuse && proven) {
    admission = replace(state, [](const Connection& c) { return c.reserved; });
  }
  return admission;
}

void forget(ShutdownHandle::State& state, std::list<std::shared_ptr<Connection>>::iterator position) {
  const auto& conn = *position;
  // Cleared here so that an eviction still to be answered does not count the connection out twice.
  if (conn->evicting) state.mark_evicting(*conn, false);
  if (conn->leaving) --state.leaving;
  if (conn->reserved) --state.reserved;
  ++state.closed;
  auto count = state.per_address.find(conn->peer_ip());
  if (count != state.per_address.end() && --count->second.connections == 0) state.per_address.erase(count);
  state.connections.erase(position);
}

// Serves an admitted connection. The connection's coroutine is spawned from its own strand, where a forced
// shutdown also cuts it, so that the cut never races the start: it either finds the socket already closed
// or cancels a coroutine that has begun. The spawn is posted, never run on the listener's thread: the first
// steps of a connection (its timers, its first read) would otherwise cost the accept loop several times
// what taking the connection does, and under a crowd that reconnects as fast as it is accepted the listen
// queue would fill while they run.
void start(const std::shared_ptr<ShutdownHandle::State>& state, std::shared_ptr<Connection> conn,
           std::list<std::shared_ptr<Connection>>::iterator position) {
  const auto where = conn->executor();
  asio::post(where, [state, conn = std::move(conn), position] {
    conn->started = true;
    asio::co_spawn(conn->executor(), conn->run(),
                   asio::bind_cancellation_slot(conn->cancellation_slot(), [state, position](std::exception_ptr) {
                     bool wake = false;
                     {
                       std::lock_guard lock(state->mutex);
                       forget(*state, position);
                       // serve() waits for the last connection once shutting down, or sleeps for a place.
                       wake = state->graceful || state->listener_waits;
                     }
                     if (wake) state->poke(false);
                   }));
  });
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
  // However serving ends, later pokes find neither the listener nor the timer.
  struct Detach {
    ShutdownHandle::State& state;
    ~Detach() {
      std::lock_guard lock(state.mutex);
      state.listener = nullptr;
      state.wake = nullptr;
      state.strand.reset();
    }
  } detach{*state};
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  auto shared_options = std::make_shared<const ServerOptions>(std::move(options));
  auto context = listener.get_executor();

  // Takes one accepted connection: decides its place and serves it, or closes it. False once a graceful
  // shutdown has begun, which takes no new connection.
  auto take = [&](tcp::socket socket) {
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
    auto candidate = std::make_shared<Connection>(std::move(socket), state, tls ? tls->current() : nullptr,
                                                  shared_handler, shared_options);
    // The newcomer's place is decided at once. Taking the place of a chosen connection, it is served once
    // that one has closed (on its own strand, behind whatever it is doing there); meanwhile the listener
    // goes on accepting, up to arriving_places such newcomers, so that open connections never exceed the
    // places and a crowd that keeps strands busy cannot stall the accepting.
    Admission admission;
    std::list<std::shared_ptr<Connection>>::iterator position;
    {
      std::lock_guard lock(state->mutex);
      if (state->graceful) return false;
      admission = admit(*state, *candidate, *shared_options);
      if (admission.verdict == Admission::Verdict::refuse) return true;  // the candidate closes its socket
      candidate->reserved = admission.reserved;
      if (admission.reserved) ++state->reserved;
      state->connections.push_back(candidate);
      auto& count = state->per_address[candidate->peer_ip()];
      ++count.connections;
      candidate->address = &count;
      position = std::prev(state->connections.end());
      if (admission.victim) ++state->arriving;
    }
    if (!admission.victim) {
      start(state, std::move(candidate), position);
      return true;
    }
    auto victim = std::move(admission.victim);
    const auto where = victim->executor();
    asio::post(where, [state, victim = std::move(victim), candidate = std::move(candidate), position] {
      const bool closed = victim->give_way();
      bool wake = false;
      {
        std::lock_guard lock(state->mutex);
        --state->arriving;
        // The victim's descriptor is free from now on, long before its coroutine ends and forgets it: a
        // failed accept may take it at once.
        if (closed) ++state->closed;
        wake = state->listener_waits;
      }
      start(state, candidate, position);
      if (wake) state->poke(false);
    });
    return true;
  };
  // How many connections had closed when the loop last looked, before its next accept: a close after that
  // may have freed the descriptor that a failed accept lacked.
  std::uint64_t closed_before_accept = 0;
  // Whether every arriving place holds a newcomer, and then the loop is about to sleep until one gets its
  // turn; sets already_stopping once a graceful shutdown began.
  auto full = [&] {
    std::lock_guard lock(state->mutex);
    already_stopping = state->graceful;
    closed_before_accept = state->closed;
    state->listener_waits = !already_stopping && state->arriving >= shared_options->arriving_places;
    return state->listener_waits;
  };
  // Sleeps on the loop's timer until `until` or a poke.
  auto sleep = [&](Clock::time_point until) -> asio::awaitable<void> {
    wake.expires_at(until);
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(state->mutex);
    state->listener_waits = false;
  };
  // Connections already in the listen queue are taken without waiting again: under a crowd every wait is
  // a turn behind all the work queued on the manager's threads, and one connection per turn would leave a
  // newcomer behind the whole queue for seconds.
  boost::system::error_code blocking;
  listener.non_blocking(true, blocking);

  while (!already_stopping) {
    // While every arriving place holds a newcomer, the next one waits in the listen queue; the newcomer
    // that gets its turn wakes this loop.
    if (full()) {
      co_await sleep(Clock::time_point::max());
      continue;
    }
    if (already_stopping) break;
    auto [ec, socket] =
        co_await listener.async_accept(asio::make_strand(context), asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(state->mutex);
      already_stopping = state->graceful;
    }
    if (already_stopping) break;
    if (ec) {
      // Out of descriptors and the like: wait a moment, or until a connection closes, and accept again. A
      // connection that closed while the accept failed, before the loop could say that it waits, woke
      // nothing: the loop then accepts again at once.
      bool closed_since = false;
      {
        std::lock_guard lock(state->mutex);
        closed_since = state->closed != closed_before_accept;
        state->listener_waits = !closed_since;
      }
      if (!closed_since) co_await sleep(Clock::now() + shared_options->accept_retry_delay);
      continue;
    }
    if (!take(std::move(socket))) break;
    for (std::size_t more = 0; more < ACCEPT_BATCH && !full() && !already_stopping; ++more) {
      boost::system::error_code queued;
      auto next = listener.accept(asio::make_strand(context), queued);
      if (queued) break;  // none waiting (or a failed accept, which the next asynchronous one meets)
      if (!take(std::move(next))) {
        already_stopping = true;
        break;
      }
    }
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

std::string ShutdownHandle::describe() const {
  static constexpr std::array<std::string_view, 4> STANDINGS{"busy", "idle", "waiting", "sending"};
  const auto now = Clock::now();
  std::lock_guard lock(state_->mutex);
  std::string out = std::to_string(state_->connections.size()) + " connections open; " +
                    (state_->forced     ? "forced shutdown"
                     : state_->graceful ? "graceful shutdown"
                                        : "serving") +
                    (state_->strand ? ", the loop attached" : ", the loop gone") +
                    (state_->listener_waits ? ", the loop sleeping" : "") + "; arriving " +
                    std::to_string(state_->arriving) + ", leaving " + std::to_string(state_->leaving) +
                    ", evicting " + std::to_string(state_->evicting) + ", closed " +
                    std::to_string(state_->closed);
  for (const auto& c : state_->connections) {
    const auto [standing, since] = c->standing();
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch() -
                                                                           Clock::duration(since));
    out += "\n  " + (c->peer_ip().empty() ? std::string("?") : c->peer_ip()) + ": " +
           std::string(STANDINGS[static_cast<std::size_t>(standing) & 3]) + " for " +
           std::to_string(age.count()) + " ms" + (c->started ? ", started" : ", not started") +
           (c->cut ? ", cut" : ", not cut") + (c->chosen() ? ", chosen" : "") +
           (c->evicting ? ", evicting" : "") + (c->leaving ? ", leaving" : "") +
           (c->reserved ? ", reserved" : "");
  }
  return out;
}

std::size_t ShutdownHandle::idle_connection_count() const { return state_->count(Standing::idle); }

std::size_t ShutdownHandle::waiting_connection_count() const { return state_->count(Standing::waiting); }

}  // namespace sarovel::http
