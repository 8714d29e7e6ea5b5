// The public port forwarder against real sockets, a real TLS client and a small threaded backend.

#include "forwarder_fixture.hpp"

namespace sarovel::forward {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST_F(ForwarderTest, PlainModePassesBytesUnchangedIncludingATlsClientHello) {
  Backend backend(Backend::echo);
  auto f = start(backend.port());
  // The first bytes of a TLS ClientHello: without a TLS configuration nothing interprets them.
  std::string hello("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11);
  std::string payload = hello + std::string(200'000, 'x');
  Fd c = connect_to(f.port);
  std::thread writer([&] { send_all(c.get(), payload); });
  EXPECT_EQ(read_exact(c.get(), payload.size()), payload);
  writer.join();
}

TEST_F(ForwarderTest, TlsModeTerminatesWithAlpnAndPassesPlainText) {
  Backend backend([](int fd, Backend& self) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      self.record(std::string_view(buf, static_cast<std::size_t>(n)));
      if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  auto f = start(backend.port(), make_tls(ca_.issue_localhost()));
  TlsClient client(connect_to(f.port), ca_.cert_pem());
  ASSERT_TRUE(client.handshake());
  EXPECT_EQ(client.alpn(), "http/1.1");
  std::string payload(300'000, 'y');
  payload.replace(0, 18, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.exchange(payload, payload.size()), payload);
  EXPECT_EQ(backend.received(), payload);  // the backend sees plain text only
}

// The client closes its sending side first: the backend sees the end, and its answer still reaches
// the client, followed by the close notification (over TLS) and the TCP end.
TEST_F(ForwarderTest, ClientHalfCloseStillDeliversTheBackendsAnswer) {
  auto reply_after_eof = [](int fd, Backend& self) {
    bool clean = false;
    self.record(read_to_end(fd, &clean));
    if (clean) send_all(fd, "answer after end of request");
  };
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Backend backend(reply_after_eof);
    auto f = start(backend.port(), tls ? make_tls(ca_.issue_localhost()) : nullptr);
    if (tls) {
      TlsClient client(connect_to(f.port), ca_.cert_pem());
      ASSERT_TRUE(client.handshake());
      ASSERT_TRUE(client.write("request"));
      client.close_notify();
      bool clean = false;
      EXPECT_EQ(client.read_to_close_notify(&clean), "answer after end of request");
      EXPECT_TRUE(clean) << "the client gets the close notification";
      char c;
      EXPECT_EQ(::recv(client.fd(), &c, 1, 0), 0) << "and then the TCP end";
    } else {
      Fd c = connect_to(f.port);
      send_all(c.get(), "request");
      ::shutdown(c.get(), SHUT_WR);
      bool clean = false;
      EXPECT_EQ(read_to_end(c.get(), &clean), "answer after end of request");
      EXPECT_TRUE(clean);
    }
    EXPECT_TRUE(eventually([&] { return backend.received() == "request"; }));
  }
}

// The backend closes its sending side first: the client gets the end (over TLS the close
// notification) and may still send, which reaches the backend.
TEST_F(ForwarderTest, BackendHalfCloseLetsTheClientKeepSending) {
  auto greet_then_listen = [](int fd, Backend& self) {
    send_all(fd, "greeting");
    ::shutdown(fd, SHUT_WR);
    self.record(read_to_end(fd));
  };
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Backend backend(greet_then_listen);
    auto f = start(backend.port(), tls ? make_tls(ca_.issue_localhost()) : nullptr);
    if (tls) {
      TlsClient client(connect_to(f.port), ca_.cert_pem());
      ASSERT_TRUE(client.handshake());
      bool clean = false;
      EXPECT_EQ(client.read_to_close_notify(&clean), "greeting");
      EXPECT_TRUE(clean);
      EXPECT_TRUE(client.write("late words"));
      client.close_notify();
    } else {
      Fd c = connect_to(f.port);
      bool clean = false;
      EXPECT_EQ(read_to_end(c.get(), &clean), "greeting");
      EXPECT_TRUE(clean);
      send_all(c.get(), "late words");
      ::shutdown(c.get(), SHUT_WR);
    }
    EXPECT_TRUE(eventually([&] { return backend.received() == "late words"; }));
  }
}

// Ends a connection with a reset instead of a clean close.
void reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd, SHUT_RD);
}

std::string patterned(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) % 251);
  return out;
}

// A reset that arrives together with the last data: the forwarder reads the data, finds nothing left
// and waits, and no readiness event may follow for the reset. The connection must still end, soon,
// in both directions and both modes. Several rounds, since the arrival order is up to the kernel.
TEST_F(ForwarderTest, AResetRightAfterDataEndsTheConnection) {
  ForwarderTimings timings;
  timings.parked_read_check_interval = 100ms;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    // The backend answers and resets at once.
    Backend resetting([](int fd, Backend&) {
      char c;
      if (::recv(fd, &c, 1, 0) != 1) return;
      send_all(fd, "bye");
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    auto f = start(resetting.port(), tls ? make_tls(ca_.issue_localhost()) : nullptr, timings);
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      const auto began = std::chrono::steady_clock::now();
      if (tls) {
        TlsClient client(connect_to(f.port), ca_.cert_pem());
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.write("?"));
        EXPECT_EQ(client.read_exact(3), "bye");
        bool clean = true;
        client.read_to_close_notify(&clean);
        EXPECT_FALSE(clean) << "a reset is not passed on as a clean end";
      } else {
        Fd c = connect_to(f.port);
        send_all(c.get(), "?");
        bool clean = true;
        EXPECT_EQ(read_to_end(c.get(), &clean), "bye");
      }
      EXPECT_LT(std::chrono::steady_clock::now() - began, 60s) << "a hang limit, not a speed goal";
    }

    // The client sends and resets at once: the connection ends, its backend side too.
    std::atomic<int> ended{0};
    Backend listening([&](int fd, Backend& self) {
      self.record(read_to_end(fd));
      ++ended;
    });
    auto g = start(listening.port(), tls ? make_tls(ca_.issue_localhost()) : nullptr, timings);
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      if (tls) {
        TlsClient client(connect_to(g.port), ca_.cert_pem());
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.write("x"));
        reset(client.fd());
      } else {
        Fd c = connect_to(g.port);
        send_all(c.get(), "x");
        reset(c.get());
      }
      // Over TLS the reset may already fail the handshake's last write, before any backend
      // connection; either way nothing of the connection is left.
      EXPECT_TRUE(eventually(
          [&] { return g.handle.connection_count() == 0 && ended.load() == listening.accepted(); }, 2s));
    }
    EXPECT_TRUE(eventually([&] { return shared_limit_->available() == FORWARD_CONNECTION_LIMIT; }));
  }
}

// Over TLS a burst from the backend goes out in gathered writes; when the backend pauses, everything
// read so far reaches the client at once, without waiting for the next data.
TEST_F(ForwarderTest, ABurstReachesTheClientWholeWhenTheBackendPauses) {
  const std::string first = patterned(1'000'003, 1);
  const std::string second = patterned(250'000, 7);
  Backend bursting([&](int fd, Backend&) {
    send_all(fd, first);
    char c;
    if (::recv(fd, &c, 1, 0) != 1) return;  // the client has all of the first burst
    send_all(fd, second);
  });
  auto f = start(bursting.port(), make_tls(ca_.issue_localhost()));
  TlsClient client(connect_to(f.port), ca_.cert_pem());
  ASSERT_TRUE(client.handshake());
  EXPECT_TRUE(client.read_exact(first.size()) == first);
  ASSERT_TRUE(client.write("n"));
  bool clean = false;
  EXPECT_TRUE(client.read_to_close_notify(&clean) == second);
  EXPECT_TRUE(clean);
}

// A connection gives back what it holds beyond its copy buffers whenever it waits for its client (over
// TLS, the ciphertext input) and takes it again with the next bytes. Alternating small exchanges,
// after which both directions wait with nothing held, with large bursts both ways must pass every byte
// unchanged, in both modes.
TEST_F(ForwarderTest, AConnectionThatFallsIdleForwardsLargeBurstsAfterwards) {
  Backend backend(Backend::echo);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto f = start(backend.port(), tls ? make_tls(ca_.issue_localhost()) : nullptr);
    std::optional<TlsClient> client;
    Fd plain;
    if (tls) {
      client.emplace(connect_to(f.port), ca_.cert_pem());
      ASSERT_TRUE(client->handshake());
    } else {
      plain = connect_to(f.port);
    }
    auto exchange = [&](const std::string& data) {
      if (client) return client->exchange(data, data.size());
      std::string back;
      std::thread writer([&] { send_all(plain.get(), data); });
      back = read_exact(plain.get(), data.size());
      writer.join();
      return back;
    };
    for (unsigned round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const std::string small = patterned(17 + round, round);
      EXPECT_EQ(exchange(small), small);
      // Both directions of the connection now wait for more, with everything read passed on.
      const std::string burst = patterned(1'500'007, round + 3);
      EXPECT_TRUE(exchange(burst) == burst) << "a burst after an idle pause arrived changed";
    }
  }
}

TEST_F(ForwarderTest, ConnectionsOverEitherLimitAreClosedAtOnceAndGiveTheirPermitsBack) {
  Backend backend(Backend::echo);
  struct Case {
    const char* name;
    std::size_t shared_permits;
    std::size_t own_permits;
  };
  for (const Case& c : {Case{"shared limit", 2, 256}, Case{"own limit", 10, 2}}) {
    SCOPED_TRACE(c.name);
    auto limit = std::make_shared<ConnectionLimit>(c.shared_permits);
    ForwarderTimings timings;
    timings.connection_limit = c.own_permits;
    for (bool tls : {false, true}) {
      SCOPED_TRACE(tls ? "tls" : "plain");
      auto f = start(backend.port(), tls ? make_tls(ca_.issue_localhost()) : nullptr, timings, limit);
      std::vector<Fd> held;
      for (int i = 0; i < 2; ++i) held.push_back(connect_to(f.port));
      ASSERT_TRUE(eventually([&] { return f.handle.connection_count() == 2; }));
      EXPECT_EQ(limit->available(), c.shared_permits - 2);

      // Refused: the client reads the end of the stream with not one byte, not even a TLS alert.
      Fd refused = connect_to(f.port);
      send_all(refused.get(), "\x16\x03\x01");
      bool clean = false;
      std::string got = read_to_end(refused.get(), &clean);
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(limit->available(), c.shared_permits - 2) << "a refusal leaves the shared count as it was";

      // A finished connection gives both permits back, and the next one is served.
      held.pop_back();
      ASSERT_TRUE(eventually([&] { return f.handle.connection_count() == 1; }));
      EXPECT_EQ(limit->available(), c.shared_permits - 1);
      Fd next = connect_to(f.port);
      if (!tls) {
        send_all(next.get(), "again");
        EXPECT_EQ(read_exact(next.get(), 5), "again");
      } else {
        EXPECT_TRUE(eventually([&] { return f.handle.connection_count() == 2; }));
      }
      held.clear();
      next.reset();
      f.handle.abort();
      join(f.handle);
      ASSERT_TRUE(eventually([&] { return limit->available() == c.shared_permits; }));
    }
  }
}

TEST_F(ForwarderTest, SharedLimitSpansForwarders) {
  Backend backend(Backend::echo);
  auto limit = std::make_shared<ConnectionLimit>(1);
  auto a = start(backend.port(), nullptr, {}, limit);
  auto b = start(backend.port(), nullptr, {}, limit);
  Fd held = connect_to(a.port);
  ASSERT_TRUE(eventually([&] { return a.handle.connection_count() == 1; }));
  Fd refused = connect_to(b.port);
  EXPECT_TRUE(read_to_end(refused.get()).empty());
  EXPECT_EQ(b.handle.connection_count(), 0u);
}

TEST_F(ForwarderTest, SilentTlsClientIsClosedAtTheHandshakeDeadlineWithoutReachingTheBackend) {
  Backend backend(Backend::echo);
  ForwarderTimings timings;
  timings.tls_handshake_timeout = 300ms;
  auto tls = start(backend.port(), make_tls(ca_.issue_localhost()), timings);
  Fd silent = connect_to(tls.port);
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_within(silent.get(), 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
  EXPECT_EQ(backend.accepted(), 0);

  // Without TLS the same client is connected to the backend at once and stays.
  auto plain = start(backend.port(), nullptr, timings);
  Fd quiet = connect_to(plain.port);
  EXPECT_TRUE(eventually([&] { return backend.accepted() == 1; }));
  EXPECT_FALSE(closed_within(quiet.get(), 500ms));
}

TEST_F(ForwarderTest, BackendThatCannotBeReachedEndsTheConnection) {
  ForwarderTimings timings;
  timings.backend_connect_timeout = 300ms;

  // Nothing listens: the TLS handshake completes, then the connection is closed.
  std::uint16_t dead_port = [] {
    Fd probe = listen_on();
    return local_port(probe.get());
  }();
  auto f = start(dead_port, make_tls(ca_.issue_localhost()), timings);
  TlsClient client(connect_to(f.port), ca_.cert_pem());
  EXPECT_TRUE(client.handshake());
  bool clean = true;
  client.read_to_close_notify(&clean);
  EXPECT_FALSE(clean) << "no close notification: the connection is cut";

  // A backend whose accept queue is full never completes the connect: cut at the deadline.
  Fd full = listen_on(0, 0);
  std::vector<Fd> fillers;
  for (int i = 0; i < 4; ++i) {
    Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(local_port(full.get()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(filler.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(std::move(filler));
  }
  // The queue is full once one of them has been taken into it.
  ASSERT_TRUE(eventually([&] {
    for (const Fd& filler : fillers) {
      pollfd p{filler.get(), POLLOUT, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) return true;
    }
    return false;
  }));
  auto g = start(local_port(full.get()), nullptr, timings);
  Fd c = connect_to(g.port);
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_within(c.get(), 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
  EXPECT_TRUE(eventually([&] { return g.handle.connection_count() == 0; }));
}

TEST_F(ForwarderTest, BusyConnectionIsCutWhenItsLifetimeEnds) {
  Backend backend(Backend::echo);
  ForwarderTimings timings;
  timings.connection_lifetime = 600ms;
  auto f = start(backend.port(), nullptr, timings);
  Fd c = connect_to(f.port);
  auto began = std::chrono::steady_clock::now();
  bool cut = false;
  while (std::chrono::steady_clock::now() - began < 3s) {
    if (::send(c.get(), "ping", 4, MSG_NOSIGNAL) != 4 || read_exact(c.get(), 4) != "ping") {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cut);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms);
  EXPECT_TRUE(eventually([&] { return shared_limit_->available() == FORWARD_CONNECTION_LIMIT; }));
}

TEST_F(ForwarderTest, AbortFreesThePortAndCutsConnections) {
  Backend backend(Backend::echo);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto f = start(backend.port(), tls ? make_tls(ca_.issue_localhost()) : nullptr);
    Fd a = connect_to(f.port);
    Fd b = connect_to(f.port);
    ASSERT_TRUE(eventually([&] { return f.handle.connection_count() == 2; }));
    EXPECT_FALSE(port_is_bindable(f.port));

    f.handle.abort();
    f.handle.abort();  // twice is harmless
    join(f.handle);
    EXPECT_TRUE(f.handle.finished());
    EXPECT_TRUE(port_is_bindable(f.port));
    EXPECT_TRUE(closed_within(a.get(), 60s));
    EXPECT_TRUE(closed_within(b.get(), 60s));
    EXPECT_TRUE(eventually([&] { return shared_limit_->available() == FORWARD_CONNECTION_LIMIT; }));
    EXPECT_EQ(connect_to(f.port).get(), -1) << "nothing accepts on the port any more";
  }
  join(ForwarderHandle());  // an empty handle joins at once
}

TEST_F(ForwarderTest, CertificateSwapReachesOnlyLaterConnections) {
  Backend backend(Backend::echo);
  auto first = ca_.issue_localhost();
  auto second = ca_.issue_localhost();
  auto tls = make_tls(first);
  auto f = start(backend.port(), tls);

  TlsClient before(connect_to(f.port), ca_.cert_pem());
  ASSERT_TRUE(before.handshake());
  // Arrived before the swap but not yet shaken hands: it still gets the configuration of its arrival.
  TlsClient arrived(connect_to(f.port), ca_.cert_pem());
  ASSERT_TRUE(eventually([&] { return f.handle.connection_count() == 2; }));

  tls->replace(http::build_tls_server_context(second.chain_pem, second.key_pem));
  ASSERT_TRUE(arrived.handshake());
  TlsClient after(connect_to(f.port), ca_.cert_pem());
  ASSERT_TRUE(after.handshake());

  const std::string old_der = before.peer_certificate();
  EXPECT_EQ(arrived.peer_certificate(), old_der);
  EXPECT_NE(after.peer_certificate(), old_der);
  // The connection from before the swap keeps working.
  ASSERT_TRUE(before.write("still here"));
  EXPECT_EQ(before.read_exact(10), "still here");
}

TEST_F(ForwarderTest, AcceptErrorsDoNotEndTheForwarder) {
  Backend backend(Backend::echo);
  auto f = start(backend.port());

  // Clients that reset their connection right away, possibly before it is accepted.
  for (int i = 0; i < 20; ++i) {
    Fd c = connect_to(f.port);
    linger l{1, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

  // A probe served after them means that every one has left the backlog; once no connection is left
  // on either side, no descriptor of this process is closed behind the test's back.
  {
    Fd probe = connect_to(f.port);
    send_all(probe.get(), "probe");
    ASSERT_EQ(read_exact(probe.get(), 5), "probe");
  }
  ASSERT_TRUE(eventually([&] { return f.handle.connection_count() == 0 && backend.open_count() == 0; }, 60s));

  // Out of descriptors while a connection waits in the backlog: accept fails with EMFILE until the
  // table has room again, and the waiting client is then served.
  Fd waiting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  set_timeout(waiting.get(), 60s);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  // Fill every free number below the highest, so that the lowered limit leaves none at all.
  std::vector<Fd> fillers;
  for (;;) {
    Fd d(::dup(waiting.get()));
    if (d.get() > highest) break;
    fillers.push_back(std::move(d));
  }
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::size_t pauses = f.handle.accept_pauses();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(f.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = ::connect(waiting.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Room again only once the forwarder has met the full table at least once.
  const bool paused = connected == 0 && eventually([&] { return f.handle.accept_pauses() > pauses; }, 60s);
  const int free_slot = ::dup(waiting.get());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  fillers.clear();
  if (free_slot >= 0) ::close(free_slot);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(paused) << "the forwarder never failed an accept for want of descriptors";
  EXPECT_LT(free_slot, 0) << "the descriptor table was not full";
  send_all(waiting.get(), "served after all");
  EXPECT_EQ(read_exact(waiting.get(), 16), "served after all");

  // And the forwarder goes on serving new clients.
  Fd later = connect_to(f.port);
  send_all(later.get(), "later");
  EXPECT_EQ(read_exact(later.get(), 5), "later");
  EXPECT_FALSE(f.handle.finished());
}


namespace nodelay {

std::uint16_t peer_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
  return ntohs(a.sin_port);
}

// TCP_NODELAY of the first socket of this process whose local and peer ports are the given ones
// (0: any), or -1 when there is none.
int nodelay_of_socket(std::uint16_t local, std::uint16_t peer) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    if ((local != 0 && local_port(fd) != local) || peer_port(fd) != peer) continue;
    int on = 0;
    len = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return -1;
    return on;
  }
  return -1;
}

}  // namespace nodelay

// Small writes leave at once on both of a connection's sockets: with Nagle's algorithm the tail of a
// message written while earlier bytes are unacknowledged waits for a delayed acknowledgement.
TEST_F(ForwarderTest, BothSocketsOfAConnectionSendWithoutDelay) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Backend backend(Backend::echo);
    auto f = start(backend.port(), tls ? make_tls(ca_.issue_localhost()) : nullptr);
    Fd c = connect_to(f.port);
    std::unique_ptr<TlsClient> client;
    if (tls) {
      client = std::make_unique<TlsClient>(std::move(c), ca_.cert_pem());
      ASSERT_TRUE(client->handshake());
      ASSERT_TRUE(client->write("ping"));
      ASSERT_EQ(client->read_exact(4), "ping");
    } else {
      send_all(c.get(), "ping");
      ASSERT_EQ(read_exact(c.get(), 4), "ping");
    }
    const int client_fd = tls ? client->fd() : c.get();
    // The forwarder's side of the client connection, and its connection to the backend.
    EXPECT_EQ(nodelay::nodelay_of_socket(f.port, local_port(client_fd)), 1);
    EXPECT_EQ(nodelay::nodelay_of_socket(0, backend.port()), 1);
    // The test's own sockets keep the system's default, so the check above sees the forwarder's.
    EXPECT_EQ(nodelay::nodelay_of_socket(local_port(client_fd), f.port), 0);
  }
}

}  // namespace
}  // namespace sarovel::forward
