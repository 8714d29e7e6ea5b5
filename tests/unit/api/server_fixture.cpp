/*
 * Network-level test fixture: a blocking HTTP/1.1 client over plain TCP or TLS, a TLS certificate
 * setup, port-pool spreading for data directories, and ApiServer. ApiServer opens a real manager
 * on a data directory, serves its router on an ephemeral loopback port with four I/O threads, and
 * tears everything down on destruction. Client parses answers by hand and keeps bytes read past
 * one answer in a pending buffer, so several requests can share a connection. ApiServer::call
 * opens a new Client per request with the bearer token, and create_instance and listed are built
 * on it.
 */
#include "server_fixture.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>

#include "api/response.hpp"
#include "api/routes.hpp"
#include "manager/process.hpp"
#include "support/timings.hpp"

namespace sarovel::api::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Compares header names ignoring case, byte by byte. The cast to unsigned char keeps tolower
// defined for bytes above 127.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

void set_socket_timeout(int fd, std::chrono::milliseconds timeout) {
  // Splits the milliseconds into the seconds and microseconds that timeval holds, then applies
  // them to both receive and send. For example, 2500 ms gives 2 s and 500000 µs.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Returns the first match ignoring case, or empty when there is none, so a present but empty
// header reads like a missing one. Use count to see duplicates.
std::string Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return "";
}

std::size_t Reply::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [key, value] : headers) n += same_name(key, name) ? 1 : 0;
  return n;
}

// The TLS stream wraps the socket by reference, so the socket must outlive it. Declaring stream
// after socket and context gives that, since members are destroyed in reverse order.
struct Client::Impl {
  asio::io_context io;
  ssl::context context{ssl::context::tls_client};
  tcp::socket socket{io};
  std::unique_ptr<ssl::stream<tcp::socket&>> stream;
  std::string pending;  // bytes read past the last answer
  // Error from the last read in fill_until, quoted when no answer arrives.
  boost::system::error_code last_error;

  // The manager in this process installs signal handlers (child exits), so a blocking read may be
  // interrupted; that is no end of the answer.
  std::size_t read_some(char* buffer, std::size_t size, boost::system::error_code& ec) {
    // Retries only when a read was interrupted and returned nothing. Data or any other error goes
    // back to the caller.
    for (;;) {
      // Once the handshake has set up a stream, all traffic goes through it; before that, or
      // without TLS, the socket is read directly.
      const std::size_t n = stream ? stream->read_some(asio::buffer(buffer, size), ec)
                                   : socket.read_some(asio::buffer(buffer, size), ec);
      if (ec != asio::error::interrupted || n != 0) return n;
    }
  }
  void write(std::string_view bytes) {
    if (stream) {
      asio::write(*stream, asio::buffer(bytes));
    } else {
      asio::write(socket, asio::buffer(bytes));
    }
  }
  // Reads until `pending` holds at least `size` bytes; false at end of stream or error.
  bool fill(std::size_t size) {
    char buffer[16384];
    while (pending.size() < size) {
      boost::system::error_code ec;
      const std::size_t n = read_some(buffer, sizeof buffer, ec);
      // Bytes from a failing read are kept before the error is checked, so a last read that
      // reached the needed size still counts as success.
      pending.append(buffer, n);
      if (ec) return pending.size() >= size;
    }
    return true;
  }
  // Searches pending before each read, so a marker already buffered by an earlier read is found
  // without blocking, with its offset stored in at. Returns false only when a read fails having
  // read nothing. An error that came with data loops once more, and the next read reports it.
  bool fill_until(std::string_view marker, std::size_t& at) {
    char buffer[16384];
    for (;;) {
      at = pending.find(marker);
      if (at != std::string::npos) return true;
      boost::system::error_code ec;
      const std::size_t n = read_some(buffer, sizeof buffer, ec);
      pending.append(buffer, n);
      last_error = ec;
      if (ec && n == 0) return false;
    }
  }
};

Client::Client(std::uint16_t port, ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->socket.open(tcp::v4());
  // Port 0 with the given source address makes the connection come from the chosen loopback
  // address on any free port.
  impl_->socket.bind(tcp::endpoint(asio::ip::make_address(options.source), 0));
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  set_socket_timeout(impl_->socket.native_handle(), options.timeout);
  // Without TLS, stream stays null, and read_some, write and the TLS queries check for that.
  if (!options.tls) return;
  // Peer verification is turned on only when a CA is given. Otherwise the context's default verify
  // mode stays, which ApiServer::call relies on.
  if (!options.ca_pem.empty()) {
    impl_->context.set_verify_mode(ssl::verify_peer);
    impl_->context.add_certificate_authority(asio::buffer(options.ca_pem));
  }
  std::string protocols;
  // ALPN wire format prefixes each name with its length byte. For example, h2 and http/1.1 become
  // \x02h2\x08http/1.1.
  for (const std::string& protocol : options.alpn) {
    protocols += static_cast<char>(protocol.size());
    protocols += protocol;
  }
  if (!protocols.empty()) {
    SSL_CTX_set_alpn_protos(impl_->context.native_handle(),
                            reinterpret_cast<const unsigned char*>(protocols.data()),
                            static_cast<unsigned>(protocols.size()));
  }
  impl_->stream = std::make_unique<ssl::stream<tcp::socket&>>(impl_->socket, impl_->context);
  // The SNI name is always localhost, one of the names TlsSetup puts in the leaf.
  SSL_set_tlsext_host_name(impl_->stream->native_handle(), "localhost");
  impl_->stream->handshake(ssl::stream_base::client);
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

void Client::send(std::string_view bytes) { impl_->write(bytes); }

// Splits the head at the first blank line and keeps what follows in pending. The status comes from
// the three characters after 'HTTP/1.1 ', and header lines are kept in order with leading spaces
// of values stripped. For HEAD it returns before any body.
Reply Client::read_reply(bool head) {
  std::size_t end = 0;
  if (!impl_->fill_until("\r\n\r\n", end)) throw std::runtime_error("no answer (" + impl_->last_error.message() + "): " + impl_->pending);
  const std::string head_text = impl_->pending.substr(0, end);
  impl_->pending.erase(0, end + 4);

  Reply reply;
  std::size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.1 ")) throw std::runtime_error("not an HTTP/1.1 answer: " + status_line);
  reply.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    const std::string line = head_text.substr(start, line_end == std::string::npos ? line_end : line_end - start);
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped rather than refused.
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  if (head) return reply;
  // Only Content-Length framing is handled: with no length the body is empty, and exactly that
  // many bytes are taken, leaving any surplus for the next answer.
  if (!reply.header("transfer-encoding").empty()) throw std::runtime_error("chunked answers are not expected");
  const std::string length = reply.header("content-length");
  const std::size_t size = length.empty() ? 0 : std::stoul(length);
  if (!impl_->fill(size)) throw std::runtime_error("answer body cut short");
  reply.body = impl_->pending.substr(0, size);
  impl_->pending.erase(0, size);
  return reply;
}

// Content-Length is added only for a non-empty body, so callers pass none in headers. HEAD tells
// read_reply that no body follows.
Reply Client::request(const std::string& method, const std::string& target, const HeaderList& headers,
                      const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  send(text);
  return read_reply(method == "HEAD");
}

// Shortens the socket timeout to wait and discards data until a read fails. End of stream, a reset
// or a truncated TLS stream count as closed by the server, and any other error returns false. The
// shortened timeout stays in place afterwards.
bool Client::closed_by_server(std::chrono::milliseconds wait) {
  set_socket_timeout(impl_->socket.native_handle(), wait);
  char buffer[4096];
  for (;;) {
    boost::system::error_code ec;
    impl_->read_some(buffer, sizeof buffer, ec);
    if (!ec) continue;
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated;
  }
}

std::string Client::peer_certificate_pem() const {
  if (!impl_->stream) return "";
  // get1 takes a reference, so the certificate is freed after it has been written as PEM into a
  // memory BIO and copied out. Returns empty on a plain connection or when the peer sent no
  // certificate.
  X509* cert = SSL_get1_peer_certificate(impl_->stream->native_handle());
  if (cert == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

std::string Client::alpn_selected() const {
  if (!impl_->stream) return "";
  const unsigned char* data = nullptr;
  unsigned size = 0;
  // When nothing was agreed the reported size is zero, so the result is empty.
  SSL_get0_alpn_selected(impl_->stream->native_handle(), &data, &size);
  return std::string(reinterpret_cast<const char*>(data), size);
}

// pair is issued in the initializer from the ca member, so ca must be declared before pair. The
// files are then written into dir under the name management.
TlsSetup::TlsSetup() : pair(issue()) {
  files = sarovel::testing::write_cert_files(dir.path(), "management", pair);
}

sarovel::testing::CertPair TlsSetup::issue() const {
  sarovel::testing::LeafOptions leaf;
  leaf.dns_names = {"localhost", "sarovel.test"};
  leaf.ip_addresses = {"127.0.0.1", "::1"};
  return ca.issue(leaf);
}

sarovel::testing::DataDirOptions TlsSetup::options(sarovel::testing::DataDirOptions base) const {
  // Turns the given options into production-like ones: development off, and TLS pointing at the
  // cert and key written by the constructor.
  base.development = false;
  base.tls = config::TlsFiles{files.cert, files.key};
  return base;
}

sarovel::testing::DataDirOptions isolated_pools(sarovel::testing::DataDirOptions options) {
  static std::atomic<unsigned> counter{0};
  // 30 slots of 200 ports from 2100 to 8099: clear of the management port 8443.
  const unsigned slot = (static_cast<unsigned>(::getpid()) * 13 + counter++) % 30;
  const auto base = static_cast<std::uint16_t>(2100 + slot * 200);
  options.https_ports = {base, static_cast<std::uint16_t>(base + 49)};
  options.backend_ports = {static_cast<std::uint16_t>(base + 50), static_cast<std::uint16_t>(base + 99)};
  options.relay_ports = {static_cast<std::uint16_t>(base + 100), static_cast<std::uint16_t>(base + 149)};
  options.media_ports = {static_cast<std::uint16_t>(base + 150), static_cast<std::uint16_t>(base + 199)};
  options.media_block = 16;
  return options;
}

manager::Timings fast_timings() { return sarovel::testing::fast_timings(3s, 4s); }

ApiServer::ApiServer(sarovel::testing::DataDirOptions options, manager::Timings timings, const Prepare& prepare,
                     http::ServerOptions server_options)
    : dir_(std::move(options)), work_(asio::make_work_guard(io_)) {
  // Runs before the manager opens the directory, so files that prepare writes are seen at startup.
  if (prepare) prepare(dir_);
  manager::ManagerOptions manager_options;
  manager_options.timings = timings;
  manager_ = manager::open_manager(dir_.path(), std::move(manager_options));
  tls_ = manager_->tls != nullptr;
  router_ = build_router(manager_);

  http::Response headers_only;
  // The router's security headers are also handed to the server for the error answers it produces
  // itself.
  set_security_headers(headers_only, tls_);
  server_options.error_headers = headers_only.headers;
  // Port 0 lets the system pick a free port, which is read back into port_.
  auto listener = http::bind_listener(io_.get_executor(), asio::ip::make_address("127.0.0.1"), 0);
  port_ = listener.local_endpoint().port();
  shutdown_ = std::make_shared<http::ShutdownHandle>();
  // served_ becomes ready when serve returns after shutdown, and the destructor waits on it.
  served_ = asio::co_spawn(
      io_, http::serve(std::move(listener), manager_->tls, router_handler(router_), shutdown_, server_options),
      asio::use_future);
  // Started last: a failure above must not leave running threads behind an object never constructed.
  for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
}

ApiServer::~ApiServer() {
  // Shuts the server down before touching processes, then stops each one the manager still tracks,
  // ignoring failures so teardown goes on.
  shutdown_->shutdown();
  served_.wait_for(60s);  // only a hang catch
  std::vector<config::Uuid> running;
  {
    // Ids are copied out under the lock and stopped after the lock is released, so it is not held
    // while each stop runs.
    auto processes = manager_->processes.lock();
    for (const auto& [id, runtime] : *processes) running.push_back(id);
  }
  for (const auto& id : running) {
    try {
      run(manager::stop_process_tree(manager_, id));
    } catch (...) {
    }
  }
  // Router and manager are released before the threads stop. Dropping the guard and stopping io_
  // lets every run() return so the joins finish.
  router_.reset();
  manager_.reset();
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

std::string ApiServer::host() const {
  const config::Config& config = manager_->config;
  // Uses admin_domain when set, otherwise domain, followed by the admin port. origin prefixes the
  // scheme that tls_ selects.
  return config.admin_domain.value_or(config.domain) + ":" + std::to_string(config.admin_port);
}

std::string ApiServer::origin() const { return std::string(tls_ ? "https" : "http") + "://" + host(); }

HeaderList ApiServer::bearer() const {
  return {{"Host", host()}, {"Authorization", "Bearer " + dir_.token()}};
}

Client ApiServer::client(ClientOptions options) const {
  options.tls = tls_;
  return Client(port_, std::move(options));
}

Reply ApiServer::call(const std::string& method, const std::string& target, const std::string& body,
                      const HeaderList& extra) const {
  // Each call opens its own connection, so calls never share pending bytes. Extra headers follow
  // the bearer ones, and a JSON content type is added only with a body.
  HeaderList headers = bearer();
  headers.insert(headers.end(), extra.begin(), extra.end());
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  // The leaf is not checked here; the certificate tests check it with clients of their own.
  ClientOptions options;
  options.tls = tls_;
  Client connection(port_, options);
  return connection.request(method, target, headers, body);
}

config::Uuid ApiServer::create_instance(const std::string& label) {
  // A fresh random request_id accompanies fixed settings. Any status other than 200 throws with
  // the body, and the new id is read from instance.id.
  const nlohmann::json body = {
      {"request_id", config::Uuid::random_v4().to_string()},
      {"settings",
       {{"label", label},
        {"region", "eu-west"},
        {"relay_enabled", false},
        {"relay_mbps", 100},
        {"memory_mib", 1024},
        {"autostart", false}}}};
  const Reply reply = call("POST", "/api/v1/instances", body.dump());
  if (reply.status != 200) throw std::runtime_error("create failed: " + reply.body);
  return config::Uuid::parse(reply.json().at("instance").at("id").get<std::string>());
}

// Lists all instances and returns the element whose instance.id equals the id's string form.
// Throws when the list fails or the id is absent.
nlohmann::json ApiServer::listed(const config::Uuid& id) const {
  const Reply reply = call("GET", "/api/v1/instances");
  if (reply.status != 200) throw std::runtime_error("list failed: " + reply.body);
  const nlohmann::json list = reply.json();
  for (const auto& element : list.at("instances")) {
    if (element.at("instance").at("id") == id.to_string()) return element;
  }
  throw std::runtime_error("instance not listed: " + id.to_string() + " in " + reply.body);
}

// Takes the value of the first pair up to the first ';' when its name matches. For example, sid
// with 'sid=abc; Path=/' gives 'abc', and a line for another name gives empty.
std::string cookie_value(const std::string& set_cookie, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  if (!set_cookie.starts_with(prefix)) return "";
  const std::size_t end = set_cookie.find(';');
  return set_cookie.substr(prefix.size(), end == std::string::npos ? end : end - prefix.size());
}

}  // namespace sarovel::api::testing
