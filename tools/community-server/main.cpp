// The stand-in community server: a small single-threaded program that speaks the instance
// interface the manager fixes, and nothing of a real server's inner working.
//
//   sarovel-community-server serve --config <server.json> --host <address> --port <backend port>
//
// It reads and checks server.json, serves plain HTTP on the backend port (GET /health, GET /env),
// and binds its relay port (TCP and UDP) and media block (UDP) on relay.bind when the relay is
// enabled. Because the manager fixes its command line and environment, tests switch its behaviour
// with a side file next to server.json, community-server-test.json (all members optional):
//
//   "health": {"fail_times": N, "fail_status": 503,   first N health answers fail with that status
//              "status": 200,                         status of the other answers
//              "delay_ms": D, "hang": true,           answer late, or never
//              "body": "...", "pad_to": BYTES,        raw body, or the normal body padded to BYTES
//              "chunked": true,                       send the body without Content-Length
//              "id": "...", "implementation": "...", "relay_status": "..."}   override members
//   "listen": false                                   no backend listener at all
//   "exit_after_ms": N, "exit_code": C                exit on its own (C defaults to 3)
//   "memory_mib": N                                   allocate and touch N MiB before listening
//   "children": N, "grandchildren": M                 N children that each fork M more, all idle
//   "setsid_child": true                              one more child that calls setsid
//   "fork_bomb": true, "fork_bomb_cap": N             processes that fork until the system refuses
//   "write_files": [{"path": "rel/path", "content": "...", "size": N}]   files in the instance dir
//   "unhealthy_release_suffix": "..."                every health answer fails with 503 when the
//                                                     running executable ends with these bytes, so
//                                                     one release of a pair can be made to fail
//
// GET /env reports what the process found at startup: argv, cwd, environment, open descriptors,
// process ids, session, death signal, signal masks, limits and cgroups.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/server_identity.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t CONFIG_LIMIT = 65'536;
constexpr std::size_t REQUEST_HEAD_LIMIT = 16'384;
constexpr const char* SIDE_FILE = "community-server-test.json";

[[noreturn]] void fail(const std::string& message, int status = 1) {
  std::cerr << "community server: " << message << "\n";
  std::exit(status);
}

std::string read_file(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string() + ": " + std::strerror(errno));
  std::string text;
  text.resize(limit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > limit) fail(path.string() + " is larger than " + std::to_string(limit) + " bytes");
  return text;
}

std::string read_proc(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- what the process found at startup ----

json startup_report(int argc, char** argv) {
  json report;
  report["argv"] = json::array();
  for (int i = 0; i < argc; ++i) report["argv"].push_back(argv[i]);
  std::error_code ec;
  report["cwd"] = fs::current_path(ec).string();
  json env = json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    auto eq = text.find('=');
    env[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
  }
  report["env"] = env;

  // Listed before this process opens anything of its own.
  json fds = json::array();
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd == own) continue;
      char target[4096];
      ssize_t n = ::readlinkat(own, entry->d_name, target, sizeof target - 1);
      target[n < 0 ? 0 : n] = '\0';
      int flags = ::fcntl(fd, F_GETFL);
      fds.push_back({{"fd", fd}, {"target", target}, {"access", flags < 0 ? -1 : (flags & O_ACCMODE)}});
    }
    ::closedir(dir);
  }
  report["fds"] = fds;

  report["pid"] = ::getpid();
  report["ppid"] = ::getppid();
  report["pgid"] = ::getpgrp();
  report["sid"] = ::getsid(0);
  int death_signal = 0;
  ::prctl(PR_GET_PDEATHSIG, &death_signal, 0, 0, 0);
  report["death_signal"] = death_signal;

  std::istringstream status(read_proc("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    for (const char* key : {"SigBlk", "SigIgn"}) {
      std::string prefix = std::string(key) + ":";
      if (line.rfind(prefix, 0) == 0) {
        std::string value = line.substr(prefix.size());
        value.erase(0, value.find_first_not_of(" \t"));
        report[key == std::string("SigBlk") ? "signals_blocked" : "signals_ignored"] = value;
      }
    }
  }

  json limits;
  for (auto [name, resource] : {std::pair{"data", RLIMIT_DATA}, std::pair{"as", RLIMIT_AS},
                                std::pair{"nproc", RLIMIT_NPROC}, std::pair{"nofile", RLIMIT_NOFILE}}) {
    rlimit value{};
    ::getrlimit(resource, &value);
    limits[name] = value.rlim_cur == RLIM_INFINITY ? json("unlimited") : json(value.rlim_cur);
  }
  report["limits"] = limits;

  json cgroups = json::array();
  std::istringstream lines(read_proc("/proc/self/cgroup"));
  while (std::getline(lines, line)) cgroups.push_back(line);
  report["cgroups"] = cgroups;
  return report;
}

// ---- server.json ----

struct Relay {
  std::string bind;
  bool enabled = false;
  int port = 0;
  int min_port = 0;
  int max_port = 0;
};

struct ServerConfig {
  std::string id;
  Relay relay;
};

bool is_uuid_text(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

ServerConfig read_config(const fs::path& path) {
  json doc;
  try {
    doc = json::parse(read_file(path, CONFIG_LIMIT));
  } catch (const json::exception& e) {
    fail(path.string() + " is not valid JSON: " + e.what());
  }
  auto require = [&](const json& object, const char* key, json::value_t type, const std::string& where) -> const json& {
    auto it = object.find(key);
    bool ok = it != object.end() &&
              (it->type() == type || (type == json::value_t::number_integer && it->is_number_unsigned()));
    if (!ok) fail(where + key + " is missing or has the wrong type");
    return *it;
  };
  if (!doc.is_object()) fail(path.string() + " must hold a JSON object");
  ServerConfig config;
  config.id = require(doc, "id", json::value_t::string, "").get<std::string>();
  if (!is_uuid_text(config.id)) fail("id must be a lower-case UUID");
  for (const char* key : {"issuer", "name", "setupHash", "storageKey", "region"}) {
    require(doc, key, json::value_t::string, "");
  }
  require(doc, "publicJwk", json::value_t::object, "");
  const json& relay = require(doc, "relay", json::value_t::object, "");
  config.relay.bind = require(relay, "bind", json::value_t::string, "relay.").get<std::string>();
  config.relay.enabled = require(relay, "enabled", json::value_t::boolean, "relay.").get<bool>();
  config.relay.port = require(relay, "port", json::value_t::number_integer, "relay.").get<int>();
  config.relay.min_port = require(relay, "minPort", json::value_t::number_integer, "relay.").get<int>();
  config.relay.max_port = require(relay, "maxPort", json::value_t::number_integer, "relay.").get<int>();
  require(relay, "maxMbps", json::value_t::number_integer, "relay.");
  if (relay.contains("publicIP") && !relay["publicIP"].is_string()) fail("relay.publicIP must be a string");
  in_addr address{};
  if (::inet_pton(AF_INET, config.relay.bind.c_str(), &address) != 1) fail("relay.bind must be an IPv4 address");
  auto port_ok = [](int port) { return port >= 1 && port <= 65535; };
  if (!port_ok(config.relay.port) || !port_ok(config.relay.min_port) || !port_ok(config.relay.max_port) ||
      config.relay.min_port > config.relay.max_port) {
    fail("relay ports are out of range");
  }
  return config;
}

// ---- sockets ----

int bind_socket(int type, const std::string& host, int port, std::string* error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    *error = "not an IPv4 address: " + host;
    return -1;
  }
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
    *error = host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- test behaviours that run before serving ----

struct ForkBombCounters {
  std::atomic<long> created;
  std::atomic<long> failures;
  std::atomic<int> first_errno;
};

std::vector<int> inherited_sockets;  // closed in every child, so that only the server holds its ports

[[noreturn]] void idle_forever() {
  for (;;) ::pause();
}

void close_sockets_in_child() {
  for (int fd : inherited_sockets) ::close(fd);
}

// What each descendant reports of itself through the pipe: its pid and its place in the tree.
enum Role : int { CHILD = 0, GRANDCHILD = 1, SETSID_CHILD = 2, SETSID_GRANDCHILD = 3 };
struct DescendantRecord {
  pid_t pid;
  int role;
};
const char* role_name(int role) {
  switch (role) {
    case CHILD: return "child";
    case GRANDCHILD: return "grandchild";
    case SETSID_CHILD: return "setsid-child";
    default: return "setsid-grandchild";
  }
}

void report_self(int report, int role) {
  DescendantRecord record{::getpid(), role};
  ssize_t ignored = ::write(report, &record, sizeof record);
  (void)ignored;
}

// Forks `count` idle children (and one more that first makes a session of its own), each of which
// first forks `grandchildren` idle children; every process reports itself into `report`.
void spawn_children(int count, int grandchildren, bool with_setsid, int report) {
  auto child_body = [&](bool call_setsid) {
    close_sockets_in_child();
    if (call_setsid) ::setsid();
    for (int g = 0; g < grandchildren; ++g) {
      pid_t pid = ::fork();
      if (pid == 0) {
        report_self(report, call_setsid ? SETSID_GRANDCHILD : GRANDCHILD);
        idle_forever();
      }
    }
    report_self(report, call_setsid ? SETSID_CHILD : CHILD);
    idle_forever();
  };
  for (int i = 0; i < count + (with_setsid ? 1 : 0); ++i) {
    pid_t pid = ::fork();
    if (pid < 0) fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) child_body(with_setsid && i == count);
  }
}

void start_fork_bomb(ForkBombCounters* counters, long cap) {
  pid_t pid = ::fork();
  if (pid != 0) return;
  close_sockets_in_child();
  for (;;) {
    if (counters->created.load() >= cap) idle_forever();
    pid_t child = ::fork();
    if (child > 0) {
      counters->created.fetch_add(1);
    } else if (child < 0) {
      int expected = 0;
      counters->first_errno.compare_exchange_strong(expected, errno);
      counters->failures.fetch_add(1);
      ::usleep(10'000);
    }
  }
}

void hold_memory(long mib) {
  std::size_t bytes = static_cast<std::size_t>(mib) * 1024 * 1024;
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) fail(std::string("cannot map memory: ") + std::strerror(errno));
  // Touch every page so that the memory is really charged.
  for (std::size_t offset = 0; offset < bytes; offset += 4096) static_cast<volatile char*>(block)[offset] = 1;
}

void write_files(const fs::path& dir, const json& files) {
  for (const auto& spec : files) {
    fs::path target = dir / spec.at("path").get<std::string>();
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (spec.contains("content")) out << spec["content"].get<std::string>();
    if (spec.contains("size")) out << std::string(spec["size"].get<std::size_t>(), 'x');
  }
}

// ---- HTTP ----

struct Connection {
  int fd = -1;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  bool responding = false;
  bool hang = false;
  std::optional<Clock::time_point> respond_at;
  std::string pending;  // response waiting for respond_at
};

std::string status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string response(int status, const std::string& body, bool chunked = false) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
  head += "Content-Type: application/json\r\nConnection: close\r\n";
  if (status >= 300 && status < 400) head += "Location: /elsewhere\r\n";
  if (!chunked) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  head += "Transfer-Encoding: chunked\r\n\r\n";
  std::ostringstream out;
  out << head;
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    std::size_t n = std::min<std::size_t>(4096, body.size() - at);
    out << std::hex << n << "\r\n" << body.substr(at, n) << "\r\n";
  }
  out << "0\r\n\r\n";
  return out.str();
}

// Whether the program file this process runs ends with `suffix`.
bool executable_ends_with(const std::string& suffix) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (!in || size < static_cast<std::streamoff>(suffix.size())) return false;
  in.seekg(size - static_cast<std::streamoff>(suffix.size()));
  std::string tail(suffix.size(), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  return in && tail == suffix;
}

class Server {
 public:
  Server(ServerConfig config, json behaviour, json report)
      : config_(std::move(config)), behaviour_(std::move(behaviour)), report_(std::move(report)) {}

  std::string relay_status = "disabled";
  std::string relay_error;
  ForkBombCounters* fork_bomb = nullptr;
  json descendants = json::array();  // {"pid", "role"} of every process spawned at startup

  std::string health_body() {
    const json& health = behaviour_.value("health", json::object());
    if (health.contains("body")) return health["body"].get<std::string>();
    json body;
    body["id"] = health.value("id", config_.id);
    body["implementation"] = health.value("implementation", std::string(sarovel::manager::SERVER_IMPLEMENTATION_ID));
    body["voiceRelay"] = {{"status", health.value("relay_status", relay_status)}};
    if (health.contains("pad_to")) {
      std::size_t target = health["pad_to"].get<std::size_t>();
      body["padding"] = "";
      std::size_t base = body.dump().size();
      if (target > base) body["padding"] = std::string(target - base, 'x');
    }
    return body.dump();
  }

  // The answer to one request, or nothing for a request that is never answered.
  void answer(Connection& connection, const std::string& target) {
    const json& health = behaviour_.value("health", json::object());
    if (target == "/health") {
      ++health_requests_;
      if (health.value("hang", false)) {
        connection.hang = true;
        return;
      }
      int status = health.value("status", 200);
      if (health_requests_ <= health.value("fail_times", 0L)) status = health.value("fail_status", 503);
      std::string body = status >= 200 && status < 300 ? health_body() : R"({"status":"unavailable"})";
      connection.pending = response(status, body, health.value("chunked", false));
      long delay = health.value("delay_ms", 0L);
      connection.respond_at = Clock::now() + std::chrono::milliseconds(delay);
      return;
    }
    if (target == "/env") {
      json report = report_;
      report["health_requests"] = health_requests_;
      report["relay"] = {{"status", relay_status}, {"error", relay_error}};
      report["descendants"] = descendants;
      if (fork_bomb != nullptr) {
        report["fork_bomb"] = {{"created", fork_bomb->created.load()},
                               {"failures", fork_bomb->failures.load()},
                               {"first_errno", fork_bomb->first_errno.load()}};
      }
      connection.pending = response(200, report.dump());
    } else {
      connection.pending = response(404, R"({"error":"not found"})");
    }
    connection.respond_at = Clock::now();
  }

  // Parses the request head once it is complete.
  void on_input(Connection& connection) {
    if (connection.responding || connection.hang) return;
    auto end = connection.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (connection.in.size() > REQUEST_HEAD_LIMIT) {
        connection.pending = response(431, "{}");
        connection.respond_at = Clock::now();
        connection.responding = true;
      }
      return;
    }
    std::istringstream line(connection.in.substr(0, connection.in.find("\r\n")));
    std::string method, target, version;
    line >> method >> target >> version;
    connection.responding = true;
    if (method != "GET" && method != "HEAD") {
      connection.pending = response(405, "{}");
      connection.respond_at = Clock::now();
      return;
    }
    answer(connection, target);
  }

  int run(int listener, const std::vector<int>& relay_listeners) {
    std::optional<Clock::time_point> exit_at;
    if (behaviour_.contains("exit_after_ms")) {
      exit_at = Clock::now() + std::chrono::milliseconds(behaviour_["exit_after_ms"].get<long>());
    }
    std::map<int, Connection> connections;
    for (;;) {
      std::vector<pollfd> fds;
      if (listener >= 0) fds.push_back({listener, POLLIN, 0});
      for (int fd : relay_listeners) fds.push_back({fd, POLLIN, 0});
      for (auto& [fd, connection] : connections) {
        short events = connection.out.size() > connection.sent ? POLLOUT : POLLIN;
        fds.push_back({fd, events, 0});
      }
      auto now = Clock::now();
      std::optional<Clock::time_point> wake = exit_at;
      for (auto& [fd, connection] : connections) {
        if (connection.respond_at && (!wake || *connection.respond_at < *wake)) wake = connection.respond_at;
      }
      int timeout = -1;
      if (wake) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now).count();
        timeout = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms + 1, 60'000));
      }
      int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
      now = Clock::now();
      if (exit_at && now >= *exit_at) return behaviour_.value("exit_code", 3);

      for (const auto& entry : fds) {
        if (entry.revents == 0) continue;
        bool is_relay = std::find(relay_listeners.begin(), relay_listeners.end(), entry.fd) != relay_listeners.end();
        if (entry.fd == listener || is_relay) {
          int fd = ::accept4(entry.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) continue;
          if (is_relay) {
            ::close(fd);  // the relay only has to hold its port
          } else {
            connections[fd].fd = fd;
          }
          continue;
        }
        auto found = connections.find(entry.fd);
        if (found == connections.end()) continue;
        Connection& connection = found->second;
        if (entry.revents & POLLOUT) {
          ssize_t n = ::send(entry.fd, connection.out.data() + connection.sent, connection.out.size() - connection.sent,
                             MSG_NOSIGNAL);
          if (n > 0) connection.sent += static_cast<std::size_t>(n);
          if (n < 0 || connection.sent == connection.out.size()) {
            ::shutdown(entry.fd, SHUT_WR);
            ::close(entry.fd);
            connections.erase(found);
          }
          continue;
        }
        char buffer[4096];
        ssize_t n = ::recv(entry.fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          ::close(entry.fd);
          connections.erase(found);
          continue;
        }
        // A head is kept up to one byte past its limit, which decides the 431; once the head is taken, the
        // request is answered as it stands and what the client sends after it is read and dropped.
        const std::size_t room = connection.responding ? 0 : REQUEST_HEAD_LIMIT + 1 - connection.in.size();
        connection.in.append(buffer, std::min(static_cast<std::size_t>(n), room));
        on_input(connection);
      }
      for (auto& [fd, connection] : connections) {
        if (connection.respond_at && now >= *connection.respond_at) {
          connection.out = std::move(connection.pending);
          connection.respond_at.reset();
        }
      }
    }
  }

 private:
  ServerConfig config_;
  json behaviour_;
  json report_;
  long health_requests_ = 0;
};

void usage() {
  fail("usage: sarovel-community-server serve --config <server.json> --host <address> --port <port>", 2);
}

}  // namespace

int main(int argc, char** argv) {
  json report = startup_report(argc, argv);

  if (argc < 2 || std::string(argv[1]) != "serve") usage();
  std::map<std::string, std::string> options;
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    if (i + 1 >= argc || (name != "--config" && name != "--host" && name != "--port") || options.count(name)) usage();
    options[name] = argv[i + 1];
  }
  if (options.size() != 3) usage();
  char* end = nullptr;
  long port = std::strtol(options["--port"].c_str(), &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) usage();

  const fs::path config_path = options["--config"];
  ServerConfig config = read_config(config_path);
  json behaviour = json::object();
  const fs::path side_file = config_path.parent_path() / SIDE_FILE;
  if (fs::exists(side_file)) {
    try {
      behaviour = json::parse(read_file(side_file, CONFIG_LIMIT));
    } catch (const json::exception& e) {
      fail(std::string("bad ") + SIDE_FILE + ": " + e.what());
    }
  }

  if (behaviour.contains("unhealthy_release_suffix") &&
      executable_ends_with(behaviour["unhealthy_release_suffix"].get<std::string>())) {
    behaviour["health"]["fail_times"] = std::numeric_limits<long>::max();
  }

  // Children are spawned idle; SIGCHLD stays at its default so that the ones that die are reaped
  // by the kernel's rules for their new parents.
  Server server(config, behaviour, report);
  if (behaviour.contains("write_files")) write_files(config_path.parent_path(), behaviour["write_files"]);
  if (behaviour.contains("memory_mib")) hold_memory(behaviour["memory_mib"].get<long>());

  int children = behaviour.value("children", 0);
  bool setsid_child = behaviour.value("setsid_child", false);
  if (children > 0 || setsid_child) {
    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) fail("pipe failed");
    int grandchildren = behaviour.value("grandchildren", 0);
    spawn_children(children, grandchildren, setsid_child, report_pipe[1]);
    ::close(report_pipe[1]);
    std::size_t expected = static_cast<std::size_t>((children + (setsid_child ? 1 : 0)) * (1 + grandchildren));
    while (server.descendants.size() < expected) {
      DescendantRecord record{};
      if (::read(report_pipe[0], &record, sizeof record) != sizeof record) break;
      server.descendants.push_back({{"pid", record.pid}, {"role", role_name(record.role)}});
    }
    ::close(report_pipe[0]);
  }
  if (behaviour.value("fork_bomb", false)) {
    void* shared = ::mmap(nullptr, sizeof(ForkBombCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) fail("cannot map shared counters");
    server.fork_bomb = new (shared) ForkBombCounters{};
    start_fork_bomb(server.fork_bomb, behaviour.value("fork_bomb_cap", 4096L));
  }

  int listener = -1;
  std::string error;
  if (behaviour.value("listen", true)) {
    listener = bind_socket(SOCK_STREAM, options["--host"], static_cast<int>(port), &error);
    if (listener < 0) fail("cannot listen on the backend port: " + error);
    inherited_sockets.push_back(listener);
  }

  std::vector<int> relay_listeners;
  if (config.relay.enabled) {
    // The relay port takes TCP and UDP, the media block UDP; they stay bound while the server runs.
    bool ok = true;
    int tcp = bind_socket(SOCK_STREAM, config.relay.bind, config.relay.port, &error);
    ok = tcp >= 0;
    if (ok) relay_listeners.push_back(tcp);
    std::vector<int> ports = {config.relay.port};
    for (int p = config.relay.min_port; p <= config.relay.max_port; ++p) ports.push_back(p);
    for (int p : ports) {
      if (!ok) break;
      ok = bind_socket(SOCK_DGRAM, config.relay.bind, p, &error) >= 0;
    }
    server.relay_status = ok ? "ready" : "unavailable";
    server.relay_error = ok ? "" : error;
  }
  return server.run(listener, relay_listeners);
}
