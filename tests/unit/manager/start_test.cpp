// Instance start against the real stand-in server, and the health probe against a scripted backend.

#include "manager/start.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ids.hpp"
#include "core/error.hpp"
#include "manager/server_identity.hpp"
#include "support/start_fixture.hpp"

namespace sarovel::manager {
namespace {

using namespace testing;
using sarovel::testing::http_get;
using Clock = std::chrono::steady_clock;

const std::vector<AuditLine> REQUESTED{{"start", "requested"}};
const std::vector<AuditLine> READY{{"start", "requested"}, {"start", "ready"}};
const std::vector<AuditLine> FAILED{{"start", "requested"}, {"start", "failed"}};

// Builds a health body that the probe accepts for this instance: the matching id,
// SERVER_IMPLEMENTATION_ID, and voiceRelay.status set to relay. Passing another status, such as
// "starting", fails the probe only when the relay is enabled, as the probe cases show.
std::string valid_health(const config::Instance& instance, const std::string& relay = "ready") {
  return nlohmann::json{{"id", instance.id.to_string()},
                        {"implementation", SERVER_IMPLEMENTATION_ID},
                        {"voiceRelay", {{"status", relay}}}}
      .dump();
}

// The server answers the health check badly three times. The start must keep probing, then reach
// "running", clear the seeded error text and record both "requested" and "ready".
TEST(StartInstance, ProbesThenRunsForwardsAndClearsTheErrorText) {
  RunningManager m;
  const config::Instance instance = m.create();
  m.behave(instance.id, {{"health", {{"fail_times", 3}}}});
  {
    // Seeds an old error text, so the test can see that it survives the "starting" phase and is
    // only cleared once the instance runs.
    auto errors = m->errors.lock();
    errors->insert_or_assign(instance.id, "an earlier failure");
  }

  asio::cancellation_signal never;
  // Spawned rather than run, so the test can watch the intermediate "starting" status. The signal
  // named never is never emitted.
  auto started = m.spawn(start_instance(m.manager(), instance.id), never);
  // While the probe waits for a healthy answer, the instance is starting and keeps its old text.
  EXPECT_TRUE(sarovel::testing::wait_until([&] { return m.status(instance.id) == "starting"; }));
  EXPECT_EQ(m.error_text(instance.id), "an earlier failure");
  ASSERT_EQ(failure_of(started), "");

  EXPECT_EQ(m.status(instance.id), "running");
  EXPECT_EQ(m.error_text(instance.id), std::nullopt);
  EXPECT_EQ(m.audit(instance.id), READY);
  // Three failed answers, each followed by the pause, then the decisive one.
  auto env = sarovel::testing::wait_for_community_server_env(instance.ports.backend);
  // Three failed answers plus the decisive healthy one make 4 health requests.
  EXPECT_EQ(env["health_requests"], 4);

  // The public port is forwarded to the server (plain TCP in development mode).
  auto answer = http_get(instance.ports.https, "/health");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(nlohmann::json::parse(answer->body)["id"], instance.id.to_string());

  // Starting it again changes nothing and writes no audit entry.
  const pid_t pid = *m.pid(instance.id);
  // A second start on a running instance keeps the same pid and adds no audit line.
  m.run(start_instance(m.manager(), instance.id));
  EXPECT_EQ(m.pid(instance.id), pid);
  EXPECT_EQ(m.audit(instance.id), READY);
}

TEST(StartInstance, TerminatesTlsOnThePublicPortWithTheManagersCertificate) {
  sarovel::testing::TestCa ca;
  sarovel::testing::CertDir certs;
  auto files = sarovel::testing::write_cert_files(certs.path(), "public", ca.issue_localhost());
  auto options = isolated_pools();
  options.development = false;
  options.tls = config::TlsFiles{files.cert, files.key};
  RunningManager m(options);
  ASSERT_TRUE(m->tls);
  const config::Instance instance = m.create();
  m.run(start_instance(m.manager(), instance.id));

  // A client that trusts the test CA speaks HTTP/1.1 through the public port.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The test CA certificate is parsed from memory and added to the client's trust store. The store
  // keeps its own reference, so root and bio can be freed right away.
  BIO* bio = BIO_new_mem_buf(ca.cert_pem().data(), static_cast<int>(ca.cert_pem().size()));
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root);
  X509_free(root);
  BIO_free(bio);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // ALPN wire format: each protocol name is preceded by its length byte, and "http/1.1" is 8
  // characters.
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(instance.ports.https);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SSL* ssl = SSL_new(ctx);
  // SSL_set1_host makes peer verification check the certificate name against localhost. SNI sends
  // the same name to the server.
  SSL_set1_host(ssl, "localhost");
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set_fd(ssl, fd);
  // With SSL_VERIFY_PEER, the handshake returns 1 only if the chain verifies against the test CA
  // and the host name matches.
  ASSERT_EQ(SSL_connect(ssl), 1);
  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &proto_len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), proto_len), "http/1.1");
  const std::string request = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  std::string reply;
  char buf[4096];
  // Reads until SSL_read returns 0 or less, which happens once the reply is complete and the
  // connection closes, as requested by "Connection: close".
  for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  // rfind starting at position 0 tests whether the reply begins with the status line.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find(instance.id.to_string()), std::string::npos);
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
}

// Each case runs a fresh start against the stand-in switched by its side file.
TEST(StartInstance, FailedProbesStopTheServerAndMarkTheInstanceFailed) {
  // The error field holds the message the start must fail with. It is empty when the start should
  // succeed and leave the server running.
  struct Case {
    const char* name;
    nlohmann::json behaviour;
    bool relay;
    std::string_view error;  // empty: the start succeeds
  };
  const std::vector<Case> cases = {
      {"another id on the first healthy answer",
       {{"health", {{"id", "not-this-instance"}}}},
       false,
       UNEXPECTED_PROCESS_MESSAGE},
      {"body of exactly the limit", {{"health", {{"pad_to", HEALTH_BODY_LIMIT}}}}, false, ""},
      {"body one byte over the limit",
       {{"health", {{"pad_to", HEALTH_BODY_LIMIT + 1}}}},
       false,
       HEALTH_TOO_LARGE_MESSAGE},
      {"chunked body over the limit",
       {{"health", {{"pad_to", HEALTH_BODY_LIMIT + 1}, {"chunked", true}}}},
       false,
       HEALTH_TOO_LARGE_MESSAGE},
      {"relay enabled but not ready",
       {{"health", {{"relay_status", "starting"}}}},
       true,
       RELAY_UNAVAILABLE_MESSAGE},
      {"nothing listening", {{"listen", false}}, false, STARTUP_TIMED_OUT_MESSAGE},
      {"accepts and never answers", {{"health", {{"hang", true}}}}, false, STARTUP_TIMED_OUT_MESSAGE},
      {"exits during the probe",
       {{"exit_after_ms", 300}, {"health", {{"fail_times", 100000}}}},
       false,
       EXITED_DURING_STARTUP_MESSAGE},
  };
  // A short deadline keeps the cases that time out quick while still leaving room for the healthy
  // ones.
  Timings timings = fast_timings();
  timings.startup_timeout = 1500ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager per case, so no runtime entry, port or audit line carries over to the next
    // case.
    RunningManager m(isolated_pools(), timings);
    config::Settings settings = plain_settings(c.name);
    settings.relay_enabled = c.relay;
    const config::Instance instance = m.create(settings);
    m.behave(instance.id, c.behaviour);
    const auto began = Clock::now();
    const std::string error = failure_of_call([&] { m.run(start_instance(m.manager(), instance.id)); });
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(m.status(instance.id), "running");
      // A successful case stops its server here, so it does not outlive the manager.
      m.run(stop_process_tree(m.manager(), instance.id));
      continue;
    }
    if (c.error == STARTUP_TIMED_OUT_MESSAGE) {
      // The 50ms slack tolerates timer granularity. The point is that the probe ran until the
      // deadline rather than failing early.
      EXPECT_GE(Clock::now() - began, timings.startup_timeout - 50ms) << "the deadline ends the probe";
    }
    EXPECT_EQ(m.status(instance.id), "failed");
    EXPECT_EQ(m.error_text(instance.id), STARTUP_FAILED_TEXT);
    EXPECT_EQ(m.audit(instance.id), FAILED);
    EXPECT_FALSE(m.pid(instance.id));
    EXPECT_TRUE(tcp_port_free(instance.ports.https)) << "the public listener is closed";
    // The backend port is freed only when the server process has actually exited, which can lag
    // behind the start's return, so it is polled.
    EXPECT_TRUE(sarovel::testing::wait_until([&] { return tcp_port_free(instance.ports.backend); }))
        << "the server is gone";
  }
}

// With 4 attempts spaced 100ms apart, the probe should give up after at least 400ms. The 120s
// deadline is set far away so that only the attempt count can end the probe, and the 60s bound
// proves it did.
TEST(StartInstance, GivesUpAfterTheLastAttemptAndItsPause) {
  Timings timings = fast_timings();
  timings.health_probe_attempts = 4;
  timings.health_probe_interval = 100ms;
  timings.startup_timeout = 120s;
  RunningManager m(isolated_pools(), timings);
  const config::Instance instance = m.create();
  m.behave(instance.id, {{"listen", false}});
  const auto began = Clock::now();
  EXPECT_EQ(failure_of_call([&] { m.run(start_instance(m.manager(), instance.id)); }),
            STARTUP_TIMED_OUT_MESSAGE);
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 400ms);  // four attempts, each followed by its pause
  EXPECT_LT(took, 60s) << "gave up after the attempts, not at the start-up deadline";
}

TEST(StartInstance, OccupiedMediaPortEndsTheStartBeforeLaunch) {
  RunningManager m;
  const config::Instance instance = m.create();
  // A UDP port inside the media range is held by the test, so reserving the instance's ports fails
  // before any server is launched.
  const std::uint16_t taken = static_cast<std::uint16_t>(instance.ports.media_start + 3);
  Socket holder = bind_udp_socket(loopback_v4(), taken);

  std::vector<std::string> chain;
  try {
    m.run(start_instance(m.manager(), instance.id));
  } catch (const std::exception& e) {
    chain = error_chain(e);
  }
  // chain[0] is the outer error and chain[1] its cause, which here is the operating-system bind
  // error.
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[0], PORT_OCCUPIED_MESSAGE);
  EXPECT_NE(chain[1].find("(os error"), std::string::npos) << "the bind error is the cause";
  EXPECT_EQ(m.audit(instance.id), REQUESTED);
  EXPECT_EQ(m.status(instance.id), "stopped");
  EXPECT_FALSE(m.error_text(instance.id));

  const config::Ports& p = instance.ports;
  // Nothing the failed start reserved stays bound: the TCP ports, the TURN UDP port and every
  // media port except the one the test itself holds.
  for (std::uint16_t port : {p.https, p.backend, p.turn}) EXPECT_TRUE(tcp_port_free(port)) << port;
  EXPECT_TRUE(udp_port_free(p.turn));
  for (std::uint16_t port = p.media_start; port <= p.media_end; ++port) {
    if (port != taken) {
      EXPECT_TRUE(udp_port_free(port)) << port;
    }
  }
}

TEST(StartInstance, RefusesArchivedUnknownAndExitedInstances) {
  RunningManager m;
  EXPECT_EQ(failure_of_call([&] { m.run(start_instance(m.manager(), config::Uuid::random_v4())); }),
            INSTANCE_NOT_FOUND_MESSAGE);

  const config::Instance archived = m.create(plain_settings("archived"));
  // Archiving records its own "archive ok" audit line. A refused start must add nothing after it.
  m.run(set_archived(m.manager(), archived.id, true));
  EXPECT_EQ(failure_of_call([&] { m.run(start_instance(m.manager(), archived.id)); }),
            ARCHIVED_START_MESSAGE);
  EXPECT_EQ(m.audit(archived.id), (std::vector<AuditLine>{{"archive", "ok"}}));

  // A runtime entry whose server has exited is left for the exit watcher.
  const config::Instance exiting = m.create(plain_settings("exiting"));
  m.behave(exiting.id, {{"exit_after_ms", 300}});
  m.run(start_instance(m.manager(), exiting.id));
  const pid_t pid = *m.pid(exiting.id);
  ASSERT_TRUE(sarovel::testing::wait_until([&] { return !sarovel::testing::process_alive(pid); }));
  // The server has exited but its runtime entry remains. Start refuses with EXITED_ENTRY_MESSAGE
  // and leaves the entry, with its pid, untouched.
  EXPECT_EQ(failure_of_call([&] { m.run(start_instance(m.manager(), exiting.id)); }), EXITED_ENTRY_MESSAGE);
  EXPECT_EQ(m.pid(exiting.id), pid);
  EXPECT_EQ(m.audit(exiting.id), READY);
}

TEST(StartInstance, ReadyEntryThatCannotBeSavedStopsTheHealthyServer) {
  RunningManager m;
  const config::Instance instance = m.create();
  // Slow enough that the registry can be made unwritable after "requested" and before "ready".
  m.behave(instance.id, {{"health", {{"fail_times", 6}}}});
  asio::cancellation_signal never;
  auto started = m.spawn(start_instance(m.manager(), instance.id), never);
  ASSERT_TRUE(sarovel::testing::wait_until([&] { return m.status(instance.id) == "starting"; }));
  const pid_t pid = *m.pid(instance.id);
  {
    // The block stays in force until the start has finished, so writing the "ready" entry and then
    // the "failed" entry both fail.
    auto block = m.block_state_writes();
    EXPECT_NE(failure_of(started), "");
  }
  EXPECT_EQ(m.status(instance.id), "failed");
  EXPECT_EQ(m.error_text(instance.id), STARTUP_FAILED_TEXT);
  EXPECT_EQ(m.audit(instance.id), REQUESTED) << "neither ready nor failed could be saved";
  // Even though the server was healthy, failing to save its state must stop it.
  EXPECT_FALSE(sarovel::testing::process_alive(pid));
}

TEST(StartInstance, AnAbandonedStartRunsNoFailureHandling) {
  RunningManager m;
  const config::Instance instance = m.create();
  m.behave(instance.id, {{"health", {{"fail_times", 100000}}}});
  asio::cancellation_signal signal;
  auto started = m.spawn(start_instance(m.manager(), instance.id), signal);
  ASSERT_TRUE(sarovel::testing::wait_until([&] { return m.status(instance.id) == "starting"; }));
  // Cancelling abandons the start mid-probe. No stop, status change or audit write may follow.
  m.cancel(signal);
  EXPECT_NE(failure_of(started), "");

  // The entry stays as the start left it; no error text and no failed entry.
  EXPECT_EQ(m.status(instance.id), "starting");
  EXPECT_FALSE(m.error_text(instance.id));
  EXPECT_EQ(m.audit(instance.id), REQUESTED);
  // The abandoned start leaves its server alive, with the runtime entry still present.
  EXPECT_TRUE(sarovel::testing::process_alive(*m.pid(instance.id)));
}

// ---- the probe against a scripted backend ------------------------------------------------------

// Answers each GET with the next scripted answer (the last one repeats) and notes when it came.
class ScriptedBackend {
 public:
  // A status and body sent as one HTTP response. The body length becomes Content-Length.
  struct Answer {
    int status;
    std::string body;
  };

  // The listener is bound before the thread starts, so the port already accepts connections when
  // the constructor returns.
  ScriptedBackend(std::uint16_t port, std::vector<Answer> script) : script_(std::move(script)) {
    listener_ = bind_tcp_listener(loopback_v4(), port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket makes the blocked accept4 fail, so serve returns and join
  // can finish.
  ~ScriptedBackend() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  // Returns a copy under the lock, because the serving thread appends concurrently. times below
  // works the same way.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char buf[1024];
      // Reads only up to the end of the headers, or until the peer closes or an error occurs. Any
      // request body is ignored.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        // The n-th request (0-based) gets script_[n], and every request after the last entry gets
        // the last entry. With a script of 3 and 4 earlier requests, index is min(4, 2) = 2. The
        // script must be non-empty.
        index = std::min(targets_.size(), script_.size() - 1);
        // The target is taken to be the text between "GET " (4 characters) and the next space. For
        // example, "GET /health HTTP/1.1" gives "/health".
        targets_.push_back(head.substr(4, head.find(' ', 4) - 4));
        times_.push_back(Clock::now());
      }
      const Answer& a = script_[index];
      // The reason phrase is arbitrary. Each reply closes the connection, so every probe attempt
      // opens a new one.
      std::string reply = "HTTP/1.1 " + std::to_string(a.status) +
                          " X\r\nContent-Length: " + std::to_string(a.body.size()) +
                          "\r\nConnection: close\r\n";
      // A 3xx reply gets a Location header, so a client that followed redirects would make an
      // extra request that targets() would record.
      if (a.status >= 300 && a.status < 400) reply += "Location: /elsewhere\r\n";
      reply += "\r\n" + a.body;
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  // script_ is only read after construction and needs no lock. targets_ and times_ are guarded by
  // mutex_. The destructor joins the thread before any member is destroyed.
  std::vector<Answer> script_;
  Socket listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<Clock::time_point> times_;
};

TEST(ProbeInstanceHealth, TheFirstHealthyAnswerDecides) {
  struct Case {
    const char* name;
    bool relay;
    // Built from the instance: the script of answers.
    std::function<std::vector<ScriptedBackend::Answer>(const config::Instance&)> script;
    std::string_view error;
    // The exact number of GET /health requests the backend must see before the probe decides.
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"503 twice, then healthy", false,
       [](const config::Instance& i) {
         return std::vector<ScriptedBackend::Answer>{{503, ""}, {503, ""}, {200, valid_health(i)}};
       },
       "", 3},
      {"a redirect is a failed attempt and is not followed", false,
       [](const config::Instance& i) {
         return std::vector<ScriptedBackend::Answer>{{302, ""}, {200, valid_health(i)}};
       },
       "", 2},
      {"another id, then healthy answers", false,
       [](const config::Instance& i) {
         auto other = valid_health(i);
         // Swaps the 36-character canonical UUID text for a random one and leaves the rest of the
         // body valid.
         other.replace(other.find(i.id.to_string()), 36, config::Uuid::random_v4().to_string());
         return std::vector<ScriptedBackend::Answer>{{200, other}, {200, valid_health(i)}};
       },
       UNEXPECTED_PROCESS_MESSAGE, 1},
      {"a JSON array", false,
       [](const config::Instance&) {
         return std::vector<ScriptedBackend::Answer>{{200, "[]"}};
       },
       UNEXPECTED_PROCESS_MESSAGE, 1},
      {"no implementation", false,
       [](const config::Instance& i) {
         return std::vector<ScriptedBackend::Answer>{{200, nlohmann::json{{"id", i.id.to_string()}}.dump()}};
       },
       UNEXPECTED_PROCESS_MESSAGE, 1},
      {"another implementation", false,
       [](const config::Instance& i) {
         // The probe ends after this one request with the identity error, so a 203 answer reaches
         // the identity check instead of counting as a failed attempt.
         return std::vector<ScriptedBackend::Answer>{
             {203, nlohmann::json{{"id", i.id.to_string()}, {"implementation", "abcd"}}.dump()}};
       },
       UNEXPECTED_PROCESS_MESSAGE, 1},
      {"not JSON", false,
       [](const config::Instance&) {
         return std::vector<ScriptedBackend::Answer>{{200, "ok"}};
       },
       HEALTH_NOT_JSON_MESSAGE, 1},
      {"relay disabled: voiceRelay is not looked at", false,
       [](const config::Instance& i) {
         return std::vector<ScriptedBackend::Answer>{
             {200,
              nlohmann::json{{"id", i.id.to_string()}, {"implementation", SERVER_IMPLEMENTATION_ID}}.dump()}};
       },
       "", 1},
      {"relay enabled, voiceRelay missing", true,
       [](const config::Instance& i) {
         return std::vector<ScriptedBackend::Answer>{
             {200,
              nlohmann::json{{"id", i.id.to_string()}, {"implementation", SERVER_IMPLEMENTATION_ID}}.dump()}};
       },
       RELAY_UNAVAILABLE_MESSAGE, 1},
      {"relay enabled, voiceRelay starting", true,
       [](const config::Instance& i) {
         return std::vector<ScriptedBackend::Answer>{{200, valid_health(i, "starting")}};
       },
       RELAY_UNAVAILABLE_MESSAGE, 1},
      {"relay enabled and ready", true,
       [](const config::Instance& i) {
         return std::vector<ScriptedBackend::Answer>{{200, valid_health(i)}};
       },
       "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningManager m;
    config::Settings settings = plain_settings(c.name);
    settings.relay_enabled = c.relay;
    const config::Instance instance = m.create(settings);
    // A live server without a listener of its own gives the probe a runtime entry to check.
    m.behave(instance.id, {{"listen", false}});
    const auto program = open_verified_release(m->data_dir, instance.release);
    ChildProcess child = spawn_instance_process(m->job_host, program, m.instance_dir(instance.id),
                                                instance.ports.backend, 256);
    {
      auto processes = m->processes.lock();
      // Installs the runtime entry by hand, as a start would. probe_instance_health is then called
      // directly, without the rest of start_instance.
      processes->insert_or_assign(instance.id, InstanceRuntime(std::move(child), config::now_rfc3339()));
    }
    ScriptedBackend backend(instance.ports.backend, c.script(instance));

    EXPECT_EQ(failure_of_call([&] { m.run(probe_instance_health(m.manager(), instance)); }), c.error);
    EXPECT_EQ(backend.targets(), std::vector<std::string>(c.requests, "/health"));
    const auto times = backend.times();
    // Consecutive attempts must be at least health_probe_interval apart.
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], m->timings.health_probe_interval) << "attempts keep their spacing";
    }
    // Stops the hand-spawned child before the manager for this case is destroyed.
    m.run(stop_process_tree(m.manager(), instance.id));
  }
}

// No runtime entry exists for the instance, so the probe ends with STARTUP_INTERRUPTED_MESSAGE.
TEST(ProbeInstanceHealth, AnEntryThatVanishedInterruptsTheProbe) {
  RunningManager m;
  const config::Instance instance = m.create();
  EXPECT_EQ(failure_of_call([&] { m.run(probe_instance_health(m.manager(), instance)); }),
            STARTUP_INTERRUPTED_MESSAGE);
}

}  // namespace
}  // namespace sarovel::manager
