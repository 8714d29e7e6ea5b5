/*
 * Helpers for tests that drive the community server binary. They write its server.json and
 * behaviour side file, copy it as a distinct executable, and talk to it over plain HTTP on
 * loopback. http_get makes one blocking GET bounded by a deadline, and
 * wait_for_community_server_env retries it through wait_until until /env answers. free_tcp_port,
 * process_alive and wait_until support the tests that start servers and check that their processes
 * have ended.
 */
#include "support/community_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sarovel::testing {

namespace fs = std::filesystem;

// SAROVEL_COMMUNITY_SERVER is a build-time definition that gives the path of the built server.
fs::path community_server_path() { return SAROVEL_COMMUNITY_SERVER; }

nlohmann::json community_server_json(std::string_view id, const StandInRelay& relay) {
  return nlohmann::json{
      {"id", id},
      {"issuer", "https://platform.sarovel.test"},
      {"name", "Test instance"},
      {"publicJwk", {{"kty", "EC"}, {"crv", "P-256"}, {"x", "x"}, {"y", "y"}}},
      {"setupHash", std::string(64, 'a')},
      {"storageKey", "c3RvcmFnZS1rZXktc3RvcmFnZS1rZXktc3RvcmFnZS0="},
      {"region", ""},
      {"relay",
       {{"bind", relay.bind},
        {"enabled", relay.enabled},
        {"maxMbps", 100},
        {"maxPort", relay.max_port == 0 ? 40099 : relay.max_port},
        {"minPort", relay.min_port == 0 ? 40000 : relay.min_port},
        {"port", relay.port == 0 ? 30000 : relay.port}}}};
}

namespace {

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Throws with the path in the message when the stream has failed.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

void write_community_server_json(const fs::path& dir, std::string_view id, const StandInRelay& relay) {
  // dump(2) writes indented JSON, whereas the behaviour file below is written compact.
  write_file(dir / "server.json", community_server_json(id, relay).dump(2));
}

void write_community_server_behaviour(const fs::path& dir, const nlohmann::json& behaviour) {
  write_file(dir / std::string(COMMUNITY_SERVER_SIDE_FILE), behaviour.dump());
}

// Appending `extra` to the executable's bytes changes its content, and so its hash, while it still
// runs. The owner_all permission then sets mode 0700 so the copy can be executed.
void copy_community_server(const fs::path& target, std::string_view extra) {
  std::ifstream in(community_server_path(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  write_file(target, bytes.str() + std::string(extra));
  fs::permissions(target, fs::perms::owner_all);
}

std::optional<HttpAnswer> http_get(std::uint16_t port, std::string_view target, std::chrono::milliseconds timeout) {
  // One deadline covers the whole read loop. Each poll waits only for the time that is left,
  // clamped at 0, so a slow trickle of data still ends at the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Connection: close makes the server end the connection after its answer, so reading until recv
  // returns 0 collects the whole answer.
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string answer;
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    // A poll timeout or error abandons the request, and no partial answer is returned.
    if (::poll(&wait, 1, remaining_ms()) <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    // recv returning 0 means the peer has closed the connection, so the answer is complete.
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = answer.find("\r\n\r\n");
  // The answer must start with a status line "HTTP/1.1 " and contain the end of the headers; the
  // body is everything after the blank line, taken as is.
  if (head_end == std::string::npos || answer.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
  HttpAnswer result;
  // The three characters after "HTTP/1.1 " are the status code; for example, "HTTP/1.1 200 OK"
  // gives 200.
  result.status = std::stoi(answer.substr(9, 3));
  result.body = answer.substr(head_end + 4);
  return result;
}

nlohmann::json wait_for_community_server_env(std::uint16_t port, std::chrono::milliseconds timeout) {
  std::optional<HttpAnswer> answer;
  // Each attempt gets 500 ms. The assignment inside the lambda keeps the last answer, so any
  // answer ends the wait, and a non-200 status is then reported as a failure.
  wait_until([&] { return (answer = http_get(port, "/env", std::chrono::milliseconds(500))).has_value(); }, timeout);
  if (!answer || answer->status != 200) throw std::runtime_error("the stand-in server did not answer /env");
  return nlohmann::json::parse(answer->body);
}

// Binding port 0 makes the kernel pick a free port, which getsockname reads back. The socket is
// closed before returning, so another process may take the port in between.
std::uint16_t free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool process_alive(pid_t pid) {
  // read(2) rather than a stream: a process that exits while its stat file is read makes the read fail
  // with ESRCH, which a stream would turn into an exception. An exiting process counts as gone.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  // A missing stat file means the process does not exist.
  if (fd < 0) return false;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return false;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // The state letter follows the last ')', because the command name in parentheses may itself
  // contain ')'; for example, "1234 (sh) S ..." gives 'S'.
  const auto close = text.rfind(')');
  // A text too short to hold a state counts as gone.
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  // Z (zombie) and X (dead) count as gone; any other state counts as alive.
  return state != 'Z' && state != 'X';
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // At the deadline the condition gets one last check, so a condition that turns true just in
    // time still counts.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    // The condition is checked every 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace sarovel::testing
