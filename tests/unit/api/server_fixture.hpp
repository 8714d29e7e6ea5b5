#pragma once

// The management listener as it runs in production, for component tests: a real Manager opened on a
// temporary data directory, the real router and request guard, and the HTTP server on 127.0.0.1 with
// an ephemeral port (plain or TLS), all on an io_context of its own. Clients are blocking sockets that
// speak HTTP/1.1 byte for byte, optionally over TLS and from a chosen 127.0.0.N source address.
//
//   ApiServer server;                                   // development mode, plain HTTP
//   auto reply = server.client().request("GET", "/api/v1/status", server.bearer());

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/router.hpp"
#include "config/ids.hpp"
#include "http/server.hpp"
#include "manager/manager.hpp"
#include "support/certs.hpp"
#include "support/data_dir.hpp"

namespace sarovel::api::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One answer as it came over the wire.
struct Reply {
  unsigned status = 0;
  HeaderList headers;  // in arrival order, names as sent
  std::string body;

  // The first value of a header (names compared without case), or "" when absent.
  std::string header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct ClientOptions {
  std::string source = "127.0.0.1";  // the local address the connection is made from
  bool tls = false;
  std::string ca_pem;  // verifies the server's certificate against these (TLS only); empty: unchecked
  std::vector<std::string> alpn = {"h2", "http/1.1"};  // offered protocols (TLS only)
  std::chrono::milliseconds timeout = 10s;           // every read and write
};

// A blocking HTTP/1.1 connection to 127.0.0.1:port; one request at a time, kept alive.
class Client {
 public:
  Client(std::uint16_t port, ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends `method target HTTP/1.1`, the headers as given (a Content-Length is added for a body) and
  // reads the answer; a HEAD answer has no body whatever its Content-Length says.
  Reply request(const std::string& method, const std::string& target, const HeaderList& headers,
                const std::string& body = "");
  // Sends raw bytes.
  void send(std::string_view bytes);
  // Reads one answer; `head` means the answer carries no body.
  Reply read_reply(bool head = false);
  // Whether the server has closed the connection (reads until end of stream or `wait` passes).
  bool closed_by_server(std::chrono::milliseconds wait = 2s);

  // TLS only: the server's leaf certificate in PEM and the protocol that ALPN selected ("" for none).
  std::string peer_certificate_pem() const;
  std::string alpn_selected() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TLS data directory: a throwaway CA, a localhost leaf written outside the data directory, and the
// certificate and key paths that manager.json names.
struct TlsSetup {
  sarovel::testing::TestCa ca;
  sarovel::testing::CertPair pair;
  sarovel::testing::CertDir dir;
  sarovel::testing::CertFiles files;

  TlsSetup();
  // A leaf for the names the manager serves (the data directory's domain, localhost and the loopback
  // addresses), as a renewal would be.
  sarovel::testing::CertPair issue() const;
  // Options for a non-development data directory that serves these files.
  sarovel::testing::DataDirOptions options(sarovel::testing::DataDirOptions base = {}) const;
};

// Port pools of their own per server, below the ephemeral range and apart from the manager tests' pools,
// so that component tests that start instances never race for ports.
sarovel::testing::DataDirOptions isolated_pools(sarovel::testing::DataDirOptions options = {});

// Waits that finish component tests in seconds.
manager::Timings fast_timings();

class ApiServer {
 public:
  // Changes the data directory before the manager opens it (a prepared state.json, for example).
  using Prepare = std::function<void(sarovel::testing::DataDir&)>;

  // `listener` sets the HTTP server's limits; its error_headers are the guard's security headers.
  explicit ApiServer(sarovel::testing::DataDirOptions options = {}, manager::Timings timings = fast_timings(),
                     const Prepare& prepare = {}, http::ServerOptions listener = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  const std::shared_ptr<manager::Manager>& manager() const noexcept { return manager_; }
  const Router& router() const noexcept { return *router_; }
  sarovel::testing::DataDir& dir() noexcept { return dir_; }
  bool tls() const noexcept { return tls_; }

  // The Host value the guard expects, and the console address.
  std::string host() const;
  std::string origin() const;
  // Host and a valid bearer token.
  HeaderList bearer() const;

  // A connection to the management listener; TLS connections trust `ca_pem` when given.
  Client client(ClientOptions options = {}) const;

  // One bearer request on a new connection.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const HeaderList& extra = {}) const;

  // Runs a coroutine on the server's io_context and waits for it (at most 30 s).
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("operation hung");
    return future.get();
  }

  boost::asio::io_context& io() noexcept { return io_; }

  // Creates a stopped instance through the API and answers its id.
  config::Uuid create_instance(const std::string& label = "Community");
  // The element of GET /api/v1/instances for `id`.
  nlohmann::json listed(const config::Uuid& id) const;

 private:
  sarovel::testing::DataDir dir_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<manager::Manager> manager_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<http::ShutdownHandle> shutdown_;
  std::future<void> served_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// The value of `name=...` in a set-cookie header.
std::string cookie_value(const std::string& set_cookie, std::string_view name);

}  // namespace sarovel::api::testing
