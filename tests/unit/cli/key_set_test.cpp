/*
 * Tests fetch_key_set, a coroutine that downloads a key set over HTTPS from a KeySetSource and
 * returns its single key as JSON, or throws an error whose message chain the tests compare.
 * CannedServer runs a TLS listener on its own thread and replays a fixed HTTP response per
 * connection, or holds connections open without replying. ProxyProcess launches an external
 * CONNECT proxy script and reads its port from the script's first stdout line. The KeySetFetch
 * fixture builds a test CA, a localhost leaf and a server in member order, and each test sets the
 * reply before calling fetch.
 */
#include "cli/key_set.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "http/tls.hpp"
#include "support/certs.hpp"

namespace sarovel::cli {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A TLS server on 127.0.0.1 that answers every connection with the bytes it was given, then closes
// the TLS session; or, when silent, accepts and never says a word.
class CannedServer {
 public:
  // The acceptor binds port 0 so the OS picks a free port, which port_'s initializer then reads.
  // The accept loop is spawned before the thread starts running io_, so the loop is already queued
  // when run begins.
  explicit CannedServer(http::TlsContextPtr context)
      : context_(std::move(context)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Posts closing the acceptor and dropping held sockets to io_, then stops the context. It joins
  // the thread in the destructor body, before any member is destroyed.
  ~CannedServer() {
    asio::post(io_, [this] {
      acceptor_.close();
      held_.clear();
    });
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // Uses the name localhost rather than the bound address, so a client's certificate name check
  // compares against localhost.
  std::string origin() const { return "https://localhost:" + std::to_string(port_); }

  // Setting a reply also ends silence. The mutex guards these fields because tests set them from
  // the test thread while the accept loop reads them on io_'s thread.
  void reply(std::string bytes) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(bytes);
    silent_ = false;
  }
  void silent() {
    std::lock_guard lock(mutex_);
    silent_ = true;
  }

 private:
  // Copies the reply settings under the lock at each accept, so a connection answers with whatever
  // was set when it arrived. Silent connections are kept in held_ so they stay open with no
  // traffic. Others get their own coroutine so the loop can keep accepting, and an accept error,
  // such as a closed acceptor, ends the loop.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      bool silent;
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        silent = silent_;
        reply = reply_;
      }
      if (silent) {
        held_.push_back(std::move(socket));
        continue;
      }
      asio::co_spawn(io_, answer(std::move(socket), std::move(reply)), asio::detached);
    }
  }

  // Runs the server TLS handshake, then reads up to the end of the request headers and ignores
  // their content. A failed handshake or read drops the connection without a reply. as_tuple turns
  // every error into a value, so write and shutdown failures are ignored rather than thrown.
  asio::awaitable<void> answer(tcp::socket socket, std::string reply) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *context_);
    auto [handshake] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (handshake) co_return;
    asio::streambuf request;
    auto [read, n] =
        co_await asio::async_read_until(stream, request, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (read) co_return;
    co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  http::TlsContextPtr context_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  // Initialized after acceptor_ because of declaration order, so it reads the port the OS
  // assigned.
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  // Sockets accepted while silent, kept open so the client sees a connection that never answers.
  std::vector<tcp::socket> held_;
  std::mutex mutex_;
  std::string reply_;
  bool silent_ = false;
  std::thread thread_;
};

// The CONNECT proxy of the black-box tests and the demo, run as the separate program it is.
class ProxyProcess {
 public:
  // Finds the script three directories above this source file under e2e, passes each mapping as a
  // --map argument and spawns python3 with its stdout sent to a pipe. The parent closes its write
  // end so the read loop sees end of file if the child exits. It then reads one line byte by byte
  // and takes the text after the last space as the port.
  explicit ProxyProcess(const std::vector<std::string>& maps) {
    const auto script = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "e2e" /
                        "connect_proxy.py";
    std::vector<std::string> args{"/usr/bin/python3", script.string()};
    for (const auto& map : maps) {
      args.push_back("--map");
      args.push_back(map);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the child; the dup2 onto descriptor 1
    // gives the child a copy without that flag.
    if (::pipe2(out, O_CLOEXEC) != 0) throw_os_error();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns its error number instead of setting errno, so rc is passed on
    // explicitly.
    if (rc != 0) throw_os_error(rc);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // "listening 127.0.0.1 PORT"
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(' ') + 1)));
  }
  // SIGTERM ends the proxy, and waitpid reaps it so the child does not outlive the test as a
  // zombie.
  ~ProxyProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Plain HTTP: the client speaks CONNECT to the proxy and only then starts its own TLS to the
  // target.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

const std::string COORDINATE = std::string(43, 'A');        // 32 zero bytes, base64url without padding
const std::string SHORT_COORDINATE = std::string(42, 'A');  // 31 bytes

// Builds an EC key object whose y is always COORDINATE. extra is spliced in just before the
// closing brace, so it must begin with a comma.
std::string key_json(const std::string& extra = "", const std::string& crv = "P-256",
                     const std::string& x = COORDINATE) {
  return R"({"kty":"EC","crv":")" + crv + R"(","x":")" + x + R"(","y":")" + COORDINATE + "\"" + extra + "}";
}

std::string key_set(const std::string& keys) { return R"({"keys":[)" + keys + "]}"; }

// Content-Length framing; Connection: close lets the exchange end with the TLS shutdown.
std::string sized(unsigned status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Splits the body into chunks of at most 4000 bytes, each preceded by its size in hex, and ends
// with the zero-size chunk. For example, a 9000-byte body becomes chunks sized fa0, fa0 and 3e8.
std::string chunked(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 4000) {
    const std::string piece = body.substr(at, 4000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out += std::string(size) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// No length and no chunking: the body ends only when the server closes the TLS session.
std::string close_delimited(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
}

// A valid key set padded with white space to exactly `size` bytes.
std::string padded_key_set(std::size_t size) {
  // Inserts the spaces before the final closing brace so the JSON stays valid; size must be at
  // least the unpadded length.
  std::string body = key_set(key_json());
  body.insert(body.size() - 1, std::string(size - body.size(), ' '));
  return body;
}

class KeySetFetch : public ::testing::Test {
 protected:
  // Trusts only the fixture's CA and passes default proxy settings; the timeout defaults to ten
  // seconds.
  KeySetSource source(std::chrono::steady_clock::duration timeout = 10s) {
    return KeySetSource{server.origin(), http::build_tls_client_context(ca.cert_pem()), {}, timeout};
  }

  // The fetch's result, or the messages of its error chain.
  struct Outcome {
    std::optional<nlohmann::json> key;
    std::vector<std::string> chain;
  };
  // Runs the coroutine to completion on a private io_context. A thrown exception becomes its
  // error_chain messages, so tests compare text instead of catching.
  Outcome fetch(KeySetSource src) {
    asio::io_context io;
    auto future = asio::co_spawn(io, fetch_key_set(std::move(src)), asio::use_future);
    io.run();
    try {
      return {future.get(), {}};
    } catch (const std::exception& e) {
      return {std::nullopt, error_chain(e)};
    }
  }
  Outcome fetch() { return fetch(source()); }

  // Declaration order matters: the CA must exist before the leaf it issues, and the leaf before
  // the server context built from it.
  testing::TestCa ca;
  testing::CertPair leaf = ca.issue_localhost();
  CannedServer server{http::build_tls_server_context(leaf.chain_pem, leaf.key_pem)};
};

// The returned JSON keeps every member, including ones the checks do not require, and dump lists
// them in sorted key order.
TEST_F(KeySetFetch, ReturnsTheOneKeyWithAllItsMembers) {
  server.reply(sized(200, "OK", key_set(key_json(R"(,"kid":"k1","use":"sig")"))));
  auto outcome = fetch();
  ASSERT_TRUE(outcome.key) << (outcome.chain.empty() ? "" : outcome.chain.front());
  EXPECT_EQ(*outcome.key, nlohmann::json::parse(key_json(R"(,"kid":"k1","use":"sig")")));
  EXPECT_EQ(outcome.key->dump(), R"({"crv":"P-256","kid":"k1","kty":"EC","use":"sig","x":")" + COORDINATE +
                                     R"(","y":")" + COORDINATE + R"("})");
}

// For sized, chunked and close-delimited responses alike, a body of exactly KEY_SET_LIMIT bytes is
// accepted and one byte more is refused with a single message. This shows the limit counts body
// bytes however their length is signalled.
TEST_F(KeySetFetch, BodyLimitHoldsForEveryFraming) {
  struct Case {
    const char* framing;
    std::string (*frame)(const std::string&);
  };
  const Case cases[] = {
      {"sized", [](const std::string& b) { return sized(200, "OK", b); }},
      {"chunked", chunked},
      {"close-delimited", close_delimited},
  };
  for (const auto& c : cases) {
    server.reply(c.frame(padded_key_set(KEY_SET_LIMIT)));
    auto accepted = fetch();
    EXPECT_TRUE(accepted.key) << c.framing << ": " << (accepted.chain.empty() ? "" : accepted.chain.front());

    server.reply(c.frame(padded_key_set(KEY_SET_LIMIT + 1)));
    auto refused = fetch();
    EXPECT_EQ(refused.chain, std::vector<std::string>{"Platform key response too large"}) << c.framing;
  }
}

// The body is four times the limit, so a size error would appear if the body were read first.
// Getting the status message for the jwks.json URL instead shows that the status is checked before
// reading.
TEST_F(KeySetFetch, ErrorStatusesFailBeforeTheBodyIsRead) {
  for (auto [status, reason] : {std::pair{404u, "Not Found"}, std::pair{503u, "Service Unavailable"}}) {
    // A body far over the limit: the status decides first.
    server.reply(sized(status, reason, std::string(KEY_SET_LIMIT * 4, 'x')));
    auto outcome = fetch();
    ASSERT_FALSE(outcome.chain.empty());
    EXPECT_EQ(outcome.chain.front(),
              http::status_error_message(status, server.origin() + "/.well-known/jwks.json"));
  }
}

// A 301 is handled like a success whose body is parsed: a valid key set in it is returned. A
// non-JSON body gives a single parser error rather than a request to the Location target.
TEST_F(KeySetFetch, RedirectIsNotFollowedButItsBodyIsRead) {
  server.reply(
      "HTTP/1.1 301 Moved Permanently\r\nLocation: https://localhost:1/elsewhere\r\nContent-Length: " +
      std::to_string(key_set(key_json()).size()) + "\r\n\r\n" + key_set(key_json()));
  EXPECT_TRUE(fetch().key);

  server.reply(
      "HTTP/1.1 301 Moved Permanently\r\nLocation: https://localhost:1/\r\nContent-Length: 5\r\n\r\nmoved");
  auto outcome = fetch();
  ASSERT_EQ(outcome.chain.size(), 1u);
  EXPECT_NE(outcome.chain.front().find("line 1 column"), std::string::npos) << outcome.chain.front();
}

// Each body arrives with status 200. The key set must be an object with a keys array holding
// exactly one public EC P-256 key with both coordinates at full length. Empty and trailing-garbage
// bodies produce a parser message with a position.
TEST_F(KeySetFetch, DocumentRules) {
  struct Case {
    std::string body;
    std::string message;  // empty: a parser message with a position
  };
  const std::vector<Case> cases = {
      {R"({"keys":[]})", "Unexpected platform key set"},
      {key_set(key_json() + "," + key_json()), "Unexpected platform key set"},
      {R"({"keys":{}})", "Missing public keys"},
      {R"({"other":[]})", "Missing public keys"},
      {"[" + key_json() + "]", "Missing public keys"},
      {key_set(key_json(R"(,"d":")" + COORDINATE + "\"")), "Expected a public P-256 platform key"},
      {key_set(key_json("", "P-384")), "Expected a public P-256 platform key"},
      {key_set(key_json("", "P-256", SHORT_COORDINATE)), "Invalid public key coordinate"},
      {key_set(R"({"kty":"EC","crv":"P-256","y":")" + COORDINATE + "\"}"), "Missing public key coordinate"},
      {key_set(key_json()) + " trailing", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    server.reply(sized(200, "OK", c.body));
    auto outcome = fetch();
    ASSERT_FALSE(outcome.key) << c.body;
    ASSERT_EQ(outcome.chain.size(), 1u) << c.body;
    if (c.message.empty()) {
      EXPECT_NE(outcome.chain.front().find(" at line "), std::string::npos) << outcome.chain.front();
    } else {
      EXPECT_EQ(outcome.chain.front(), c.message) << c.body;
    }
  }
}

// A chain from a different CA fails verification, and a leaf from the right CA but named other
// than localhost fails the hostname check. Each failure appears as the last of at least two chain
// messages.
TEST_F(KeySetFetch, PeerMustBeTrustedAndNamed) {
  server.reply(sized(200, "OK", key_set(key_json())));
  testing::TestCa other_ca("Another CA");
  auto untrusted =
      fetch(KeySetSource{server.origin(), http::build_tls_client_context(other_ca.cert_pem()), {}, 10s});
  EXPECT_FALSE(untrusted.key);
  ASSERT_GE(untrusted.chain.size(), 2u);
  EXPECT_NE(untrusted.chain.back().find("certificate verify failed"), std::string::npos)
      << untrusted.chain.back();

  testing::LeafOptions other_name;
  other_name.dns_names = {"other.sarovel.test"};
  auto wrong = ca.issue(other_name);
  CannedServer misnamed{http::build_tls_server_context(wrong.chain_pem, wrong.key_pem)};
  misnamed.reply(sized(200, "OK", key_set(key_json())));
  auto outcome =
      fetch(KeySetSource{misnamed.origin(), http::build_tls_client_context(ca.cert_pem()), {}, 10s});
  EXPECT_FALSE(outcome.key);
  ASSERT_GE(outcome.chain.size(), 2u);
  EXPECT_NE(outcome.chain.back().find("hostname mismatch"), std::string::npos) << outcome.chain.back();
}

// A server that accepts and never answers forces the 300 ms deadline. The first message names the
// origin and the last one says the request timed out.
TEST_F(KeySetFetch, SilentServerEndsAtTheDeadline) {
  server.silent();
  const auto started = std::chrono::steady_clock::now();
  auto outcome = fetch(source(300ms));
  EXPECT_FALSE(outcome.key);
  ASSERT_GE(outcome.chain.size(), 2u);
  EXPECT_NE(outcome.chain.front().find(server.origin()), std::string::npos) << outcome.chain.front();
  EXPECT_NE(outcome.chain.back().find("timed out"), std::string::npos) << outcome.chain.back();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "a hang limit, not a speed goal";
}

TEST_F(KeySetFetch, ProxyTunnelAndNoProxy) {
  server.reply(sized(200, "OK", key_set(key_json())));
  // The proxy is the only way to this origin: nothing listens on port 1 of this machine.
  ProxyProcess proxy({"localhost:1=" + std::to_string(server.port())});
  // The client asks the proxy for localhost:1, which the mapping sends to the server; TLS still
  // checks the name localhost.
  auto through = fetch(KeySetSource{"https://localhost:1", http::build_tls_client_context(ca.cert_pem()),
                                    http::ProxySettings{proxy.url(), std::nullopt}, 10s});
  EXPECT_TRUE(through.key) << (through.chain.empty() ? "" : through.chain.back());

  // NO_PROXY exempts the host: the request goes straight to it, past a proxy that would refuse it.
  auto direct = fetch(KeySetSource{server.origin(), http::build_tls_client_context(ca.cert_pem()),
                                   http::ProxySettings{proxy.url(), std::string("localhost")}, 10s});
  EXPECT_TRUE(direct.key) << (direct.chain.empty() ? "" : direct.chain.back());
  // A NO_PROXY list that does not match sends the request to the proxy, whose refusal shows as a
  // 403 in the last message.
  auto refused = fetch(KeySetSource{server.origin(), http::build_tls_client_context(ca.cert_pem()),
                                    http::ProxySettings{proxy.url(), std::string("example.test")}, 10s});
  EXPECT_FALSE(refused.key);
  ASSERT_FALSE(refused.chain.empty());
  EXPECT_NE(refused.chain.back().find("403"), std::string::npos) << refused.chain.back();
}

// The build-configured source must name its origin, use KEY_SET_TIMEOUT and carry a trust context.
TEST(KeySetDocument, PlatformSourceUsesTheBuildSettings) {
  const KeySetSource source = platform_key_set_source();
  EXPECT_EQ(source.origin, "https://platform.sarovel.test");
  EXPECT_EQ(source.timeout, KEY_SET_TIMEOUT);
  ASSERT_TRUE(source.trust);
}

}  // namespace
}  // namespace sarovel::cli
