// A host lookup and the runtime that asked for it: the runtime may end as soon as its lookups have
// answered (as `init` ends once the key set is in), while the lookups' threads still finish. Nothing of
// those threads may reach into the ended runtime.
//
// The race lasts a few instructions, so it is run many times: rounds of a runtime with lookups at once,
// in child processes of this test binary, each pinned to one processor so that the lookup threads and the
// runtime's teardown interleave as they do on a loaded machine. A child that dies by a signal (a crash, an
// abort) or fails fails the test. A touch of freed memory seldom crashes an uninstrumented build; under
// AddressSanitizer (scripts/asan.sh) each one fails its child.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli/runtime.hpp"
#include "http/client.hpp"

extern char** environ;

namespace sarovel::cli {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Set in a child's environment: the processor it runs on.
constexpr const char* CHILD_CPU = "SAROVEL_LOOKUP_TEARDOWN_CPU";
constexpr int LOOKUPS_AT_ONCE = 16;
constexpr int ROUNDS_PER_CHILD = 100;
constexpr int CHILDREN = 60;

// Looks `localhost` up LOOKUPS_AT_ONCE times at once and returns once every answer is in: half of the
// lookups from the body's own context (as `init` fetches the key set), half from the runtime's workers.
// Counts the lookups that failed or missed the loopback address.
asio::awaitable<void> lookups_at_once(Runtime& runtime, int& wrong) {
  auto here = co_await asio::this_coro::executor;
  asio::steady_timer all_in(here, Clock::time_point::max());
  int left = LOOKUPS_AT_ONCE;
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 443);
  const std::string host = "localhost";
  for (int i = 0; i < LOOKUPS_AT_ONCE; ++i) {
    const asio::any_io_executor where = i % 2 == 0 ? here : asio::any_io_executor(runtime.executor());
    asio::co_spawn(
        where, http::resolve_host(host, 443, Clock::now() + 20s),
        asio::bind_executor(here, [&](std::exception_ptr failure, std::vector<tcp::endpoint> found) {
          if (failure || std::find(found.begin(), found.end(), loopback) == found.end()) ++wrong;
          if (--left == 0) all_in.cancel();
        }));
  }
  // The answers come back on this context's only thread, so `left` is read between them.
  while (left > 0) co_await all_in.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The rounds of one child: a runtime made, its lookups answered, the runtime torn down as the program
// tears it down (run_process: block_on, then shutdown and destruction), at once.
void rounds_in_this_process(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0) << "could not pin to processor " << cpu;
  int wrong = 0;
  for (int round = 0; round < ROUNDS_PER_CHILD; ++round) {
    auto runtime = std::make_unique<Runtime>();
    runtime->block_on<void>([&]() { return lookups_at_once(*runtime, wrong); });
    runtime->shutdown();
    runtime.reset();
  }
  EXPECT_EQ(wrong, 0) << "lookups that failed or did not give 127.0.0.1";
}

// The processors this process may use.
std::vector<int> usable_cpus() {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return {0};
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  }
  return cpus;
}

// Starts this test binary again to run only this test, as a child on `cpu`; its standard output (the
// test's report) is dropped, its standard error kept.
pid_t start_child(const std::string& test_name, int cpu) {
  std::string filter = "--gtest_filter=" + test_name;
  std::string self = "/proc/self/exe";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(std::string(CHILD_CPU) + "=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back(std::string(CHILD_CPU) + "=" + std::to_string(cpu));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

TEST(ResolveHost, ARuntimeEndedAsSoonAsItsLookupsAnswerIsLeftAlone) {
  if (const char* cpu = std::getenv(CHILD_CPU); cpu != nullptr) {
    rounds_in_this_process(std::atoi(cpu));
    return;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const std::vector<int> cpus = usable_cpus();
  // A few children at a time, each on a processor of its own, since the machine is shared.
  const std::size_t at_once = std::min<std::size_t>(cpus.size(), 4);

  int signalled = 0;
  int failed = 0;
  std::string how;
  std::vector<pid_t> running;
  int started = 0;
  const auto deadline = Clock::now() + 240s;
  while ((started < CHILDREN || !running.empty()) && Clock::now() < deadline) {
    while (started < CHILDREN && running.size() < at_once) {
      const pid_t pid = start_child(name, cpus[static_cast<std::size_t>(started) % cpus.size()]);
      ASSERT_GT(pid, 0) << "could not start a child";
      running.push_back(pid);
      ++started;
    }
    std::this_thread::sleep_for(5ms);
    std::erase_if(running, [&](pid_t pid) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != pid) return false;
      if (WIFSIGNALED(status)) {
        ++signalled;
        how += " signal " + std::to_string(WTERMSIG(status)) + ";";
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++failed;
        how += " exit status " + std::to_string(WEXITSTATUS(status)) + ";";
      }
      return true;
    });
  }
  for (pid_t pid : running) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(running.empty()) << running.size() << " children did not finish their rounds in time";
  EXPECT_EQ(signalled + failed, 0) << signalled << " of " << started << " children died by a signal and "
                                   << failed << " failed, each of " << ROUNDS_PER_CHILD << " rounds:" << how;
}

}  // namespace
}  // namespace sarovel::cli
