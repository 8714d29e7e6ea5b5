// The stand-in community server itself: the interface it must honour for the manager's tests to mean
// anything, and the behaviours that those tests switch on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "support/containment_fixture.hpp"

namespace sarovel::platform::testing {
namespace {

using sarovel::testing::http_get;

// Whether a UDP port on 127.0.0.1 is taken.
bool udp_taken(std::uint16_t port) {
  // Probes by binding. Only EADDRINUSE counts as taken; any other bind failure, including one
  // caused by a failed socket(), reads as free.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// Three consecutive UDP ports that are free now, above the usual pools.
std::uint16_t free_udp_block() {
  // The start depends on the pid so that parallel test processes pick different blocks. For
  // example, pid 12345 gives 12345 % 500 = 345, so the search starts at 53450 and steps by 10
  // below 60000.
  for (std::uint16_t base = static_cast<std::uint16_t>(50000 + (::getpid() % 500) * 10); base < 60000; base += 10) {
    // The ports are free only at the moment of the check, since another program may bind them
    // before the server starts.
    if (!udp_taken(base) && !udp_taken(base + 1) && !udp_taken(base + 2)) return base;
  }
  throw std::runtime_error("no free UDP ports");
}

nlohmann::json health_of(const StandIn& stand_in) {
  stand_in.env();
  auto answer = http_get(stand_in.port, "/health");
  // Throws rather than recording a failure, so a missing answer ends the calling test.
  if (!answer) throw std::runtime_error("no health answer");
  return nlohmann::json::parse(answer->body);
}

TEST(StandInServer, HealthNamesTheInstanceAndTheImplementation) {
  StandIn stand_in;
  Process process = stand_in.spawn();
  // The whole object is compared, so any extra member such as padding would fail the test; the
  // relay is reported disabled here.
  EXPECT_EQ(health_of(stand_in), nlohmann::json({{"id", TEST_INSTANCE_ID},
                                                  {"implementation", "srvl"},
                                                  {"voiceRelay", {{"status", "disabled"}}}}));
  process.kill();
}

TEST(StandInServer, RelayIsReadyOnlyWithAllItsPortsBound) {
  sarovel::testing::StandInRelay relay;
  relay.enabled = true;
  relay.port = sarovel::testing::free_tcp_port();
  relay.min_port = free_udp_block();
  // Three media ports, plus relay.port, which the server binds over both TCP and UDP.
  relay.max_port = static_cast<std::uint16_t>(relay.min_port + 2);
  {
    StandIn stand_in;
    sarovel::testing::write_community_server_json(stand_in.dir.path(), TEST_INSTANCE_ID, relay);
    Process process = stand_in.spawn();
    EXPECT_EQ(health_of(stand_in)["voiceRelay"]["status"], "ready");
    // The UDP half of the relay port must be held as well as its TCP listener.
    EXPECT_TRUE(udp_taken(relay.port));
    for (std::uint16_t port = relay.min_port; port <= relay.max_port; ++port) EXPECT_TRUE(udp_taken(port)) << port;
    process.kill();
    // The server must exit before the second half starts, because the second half reuses the same
    // ports.
    ASSERT_TRUE(sarovel::testing::wait_until([&] { return process.try_wait().has_value(); }));
  }
  // One media port held by another program: the server runs, but its relay is not ready.
  int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The middle port of the block is taken, so the server's UDP bind fails partway through and it
  // reports the error.
  address.sin_port = htons(static_cast<std::uint16_t>(relay.min_port + 1));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  StandIn stand_in;
  sarovel::testing::write_community_server_json(stand_in.dir.path(), TEST_INSTANCE_ID, relay);
  Process process = stand_in.spawn();
  // The server is still up and answers health; only its relay status changes.
  EXPECT_EQ(health_of(stand_in)["voiceRelay"]["status"], "unavailable");
  process.kill();
  ::close(holder);
}

TEST(StandInServer, HealthBehavioursFromTheSideFile) {
  {
    // The first two answers fail with 503 and the third falls back to the default status of 200.
    StandIn stand_in(nlohmann::json{{"health", {{"fail_times", 2}, {"fail_status", 503}}}});
    Process process = stand_in.spawn();
    stand_in.env();
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
      const auto answer = http_get(stand_in.port, "/health");
      statuses.push_back(answer ? answer->status : 0);  // 0: no complete answer
    }
    EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200}));
    process.kill();
  }
  {
    // The server chunks in 4096-byte pieces, so 16385 bytes arrive as four chunks of 0x1000 and
    // one chunk of 1, followed by the final 0.
    StandIn stand_in(nlohmann::json{{"health", {{"pad_to", 16385}, {"chunked", true}}}});
    Process process = stand_in.spawn();
    stand_in.env();
    auto answer = http_get(stand_in.port, "/health");
    ASSERT_TRUE(answer.has_value());
    // Chunked: the body arrives framed; its JSON alone is the padded size.
    std::string json_text;
    std::istringstream framed(answer->body);
    for (std::string size_line; std::getline(framed, size_line);) {
      // getline leaves the trailing \r on the line, and stoul stops parsing there.
      std::size_t size = std::stoul(size_line, nullptr, 16);
      if (size == 0) break;
      std::string piece(size, '\0');
      framed.read(piece.data(), static_cast<std::streamsize>(size));
      json_text += piece;
      // Skips the CRLF that follows each chunk's data.
      framed.ignore(2);
    }
    // The padding member is sized so that the whole dumped object is exactly pad_to bytes long.
    EXPECT_EQ(json_text.size(), 16385u);
    EXPECT_EQ(nlohmann::json::parse(json_text)["id"], TEST_INSTANCE_ID);
    process.kill();
  }
  {
    StandIn stand_in(nlohmann::json{{"health", {{"status", 302}, {"id", "someone-else"}}}});
    Process process = stand_in.spawn();
    stand_in.env();
    const auto answer = http_get(stand_in.port, "/health");
    ASSERT_TRUE(answer.has_value());
    // 302 lies outside 200–299, so the body is the unavailable one without the id override; only
    // the status is checked.
    EXPECT_EQ(answer->status, 302);
    process.kill();
  }
  {
    StandIn stand_in(nlohmann::json{{"health", {{"hang", true}}}});
    Process process = stand_in.spawn();
    stand_in.env();
    // A hung request yields no answer within the 300 ms limit, and http_get returns empty.
    EXPECT_FALSE(http_get(stand_in.port, "/health", 300ms).has_value());
    process.kill();
  }
}

// The resident memory of a process, in KiB, as /proc lists it.
std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // For "VmRSS:   1234 kB", stoul skips the leading blanks and stops at the space, giving 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  ADD_FAILURE() << "no VmRSS for process " << pid;
  // Returns 0 after recording the failure, so the caller's arithmetic still runs.
  return 0;
}

// A client whose health request is never answered goes on sending: the stand-in keeps the request's head
// and drops what follows it, so that its memory stays as it was however much comes.
TEST(StandInServer, KeepsNoMoreOfAClientsBytesThanTheRequestHead) {
  // The request is never answered, so the connection stays open and the server keeps reading from
  // it.
  StandIn stand_in(nlohmann::json{{"health", {{"hang", true}}}});
  Process process = stand_in.spawn();
  stand_in.env();
  const std::size_t before = resident_kib(process.pid());

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const timeval limit{30, 0};  // a send that the stand-in never takes fails instead of hanging the test
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(stand_in.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto send_all = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
      // the test.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(send_all("GET /health HTTP/1.1\r\nHost: h\r\n\r\n"));
  // 64 MiB sent in 64 KiB pieces makes 1024 sends.
  constexpr std::size_t SENT = 64 << 20;
  const std::string piece(64 << 10, 'x');
  bool taken = true;
  // The loop stops at the first send that fails, leaving taken false.
  for (std::size_t sent = 0; sent < SENT && taken; sent += piece.size()) taken = send_all(piece);
  EXPECT_TRUE(taken) << "the stand-in stopped reading: " << std::strerror(errno);
  // Everything sent reached the stand-in's socket; all but what its receive buffer holds has been read.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int unacknowledged = 1;
  // TIOCOUTQ reports the bytes still in this socket's send queue. Waiting for zero, or at most 10
  // s, makes the later memory reading follow the server's reads.
  while (::ioctl(fd, TIOCOUTQ, &unacknowledged) == 0 && unacknowledged != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const std::size_t after = resident_kib(process.pid());
  // The allowance is 16 MiB, a quarter of the data sent; a server that kept the bytes would grow
  // by about 64 MiB.
  EXPECT_LT(after, before + 16 * 1024) << "the stand-in grew from " << before << " KiB to " << after
                                        << " KiB while a client sent 64 MiB behind an unanswered request";
  ::close(fd);
  process.kill();
}

TEST(StandInServer, ServerBehavioursFromTheSideFile) {
  {
    StandIn stand_in(nlohmann::json{{"listen", false}, {"exit_after_ms", 300}, {"exit_code", 5}});
    Process process = stand_in.spawn();
    // With no backend listener, no answer comes before the process exits with its code 5.
    EXPECT_FALSE(http_get(stand_in.port, "/env", 200ms).has_value());
    ASSERT_TRUE(sarovel::testing::wait_until([&] { return process.try_wait().has_value(); }));
    EXPECT_EQ(process.exit_status(), (ExitStatus{false, 5}));
  }
  {
    StandIn stand_in(nlohmann::json{{"write_files", {{{"path", "data/a.txt"}, {"content", "hello"}}}}});
    Process process = stand_in.spawn();
    stand_in.env();
    // The server writes the files before it listens, so once env() has answered the file is
    // already there.
    EXPECT_EQ(read_text(stand_in.dir / "data/a.txt"), "hello");
    process.kill();
  }
}

TEST(StandInServer, RefusesWhatAServerWouldRefuse) {
  struct Case {
    std::string name;
    std::function<void(StandIn&, SpawnOptions&)> change;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"unknown subcommand", [](StandIn&, SpawnOptions& o) { o.arguments[1] = "run"; }, 2},
      {"missing port", [](StandIn&, SpawnOptions& o) { o.arguments.resize(7); }, 2},
      {"port out of range", [](StandIn&, SpawnOptions& o) { o.arguments[7] = "70000"; }, 2},
      {"id in upper case",
       [](StandIn& s, SpawnOptions&) {
         // Upper-case hex digits fail the lower-case-only id check.
         auto doc = sarovel::testing::community_server_json("0B7C2F1E-3A4D-4E5F-8A9B-0C1D2E3F4A5B");
         std::ofstream(s.dir / "server.json") << doc.dump();
       },
       1},
      {"relay missing",
       [](StandIn& s, SpawnOptions&) {
         auto doc = sarovel::testing::community_server_json(TEST_INSTANCE_ID);
         doc.erase("relay");
         std::ofstream(s.dir / "server.json") << doc.dump();
       },
       1},
      {"not JSON", [](StandIn& s, SpawnOptions&) { std::ofstream(s.dir / "server.json") << "{"; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn stand_in;
    SpawnOptions options = stand_in.options();
    c.change(stand_in, options);
    Process process = spawn_process(ExecutableFile::open(community_server_path()), options);
    ASSERT_TRUE(sarovel::testing::wait_until([&] { return process.try_wait().has_value(); }));
    // Command-line faults end with exit code 2 and server.json faults with exit code 1.
    EXPECT_EQ(process.exit_status(), (ExitStatus{false, c.exit_code}));
  }
}

}  // namespace
}  // namespace sarovel::platform::testing
