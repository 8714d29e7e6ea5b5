// The time an update keeps an instance away from its community, from the stop that the safety
// snapshot makes to the instance answering its health check on the new release, split into the safety
// snapshot, the staging, the switch and the probe; beside it the physical floor: `cp -a` of the same
// instance tree and one start to ready of the stopped instance, with the copy timed both as `cp -a`
// leaves it and once `sync` has put it on disk.
//
//   bench_update [--gib N] [--files N] [--rounds N] [--memory-mib N]
//
// The tree lives under $TMPDIR (or /tmp); it needs three times its size free (the tree, the safety
// snapshot, the staged copy).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/ids.hpp"
#include "config/releases.hpp"
#include "config/storage.hpp"
#include "maintenance/data_switch.hpp"
#include "maintenance/opening.hpp"
#include "manager/instance_ops.hpp"
#include "manager/manager.hpp"
#include "manager/process.hpp"
#include "manager/start.hpp"
#include "support/community_server.hpp"
#include "support/data_dir.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace sarovel;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Runner {
 public:
  explicit Runner(const fs::path& data_dir) {
    manager::ManagerOptions options;
    // Production waits: the probe must outlast the writeback that the copies leave behind.
    options.maintenance = maintenance::opening_steps();
    manager_ = manager::open_manager(data_dir, std::move(options));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runner() {
    std::vector<config::Uuid> ids;
    {
      auto processes = manager_->processes.lock();
      for (const auto& [id, runtime] : *processes) ids.push_back(id);
    }
    for (const auto& id : ids) run(manager::stop_process_tree(manager_, id));
    manager_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future).get();
  }
  const std::shared_ptr<manager::Manager>& manager() const { return manager_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<manager::Manager> manager_;
};

}  // namespace

int main(int argc, char** argv) {
  double gib = 1.0;
  int files = 64;
  int rounds = 3;
  int memory_mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--gib") gib = std::atof(argv[i + 1]);
    if (name == "--files") files = std::atoi(argv[i + 1]);
    if (name == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (name == "--memory-mib") memory_mib = std::atoi(argv[i + 1]);
  }
  const std::uint64_t total = static_cast<std::uint64_t>(gib * 1024 * 1024 * 1024);
  const std::uint64_t per_file = total / static_cast<std::uint64_t>(files);

  std::printf(
      "round  snapshot  staging  switch  probe  away  | cp -a  +sync  start  floor | ratio | "
      "cp -a floor  ratio\n");
  for (int round = 0; round < rounds; ++round) {
    testing::DataDir dir;
    config::Uuid id;
    {
      Runner runner(dir.path());
      id = runner
               .run(manager::create_instance_operation(
                   runner.manager(), config::Uuid::random_v4(),
                   config::Settings{"Bench", "eu-west", false, 100, static_cast<std::uint32_t>(memory_mib), false}))
               .id;
    }
    const fs::path live = config::instance_dir(dir.path(), id);
    {
      std::string chunk(1 << 20, '\0');
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
      fs::create_directories(live / "world");
      for (int f = 0; f < files; ++f) {
        std::ofstream out(live / "world" / ("region-" + std::to_string(f) + ".db"), std::ios::binary);
        for (std::uint64_t written = 0; written < per_file; written += chunk.size()) {
          chunk[0] = static_cast<char>(f);
          out.write(chunk.data(),
                    static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), per_file - written)));
        }
      }
    }
    const fs::path second = dir.scratch() / "server-two";
    testing::copy_community_server(second, "\nbench release " + std::to_string(round));
    const std::string release = config::sha256_hex(file_bytes(second));
    config::stage_release(dir.path(), second, release, "Bench");
    ::sync();

    // The floor: one copy of the tree as cp -a makes it, then one start to ready. The copy is timed
    // as cp -a leaves it (in the page cache) and once it is on disk (followed by sync), since the
    // update makes its copies durable before it uses them.
    const fs::path copy = dir.scratch() / "copy";
    const auto copy_begin = Clock::now();
    const std::string command = "cp -a '" + live.string() + "' '" + copy.string() + "'";
    if (std::system(command.c_str()) != 0) return 1;
    const auto cached_copy_time = Clock::now() - copy_begin;
    ::sync();
    const auto copy_time = Clock::now() - copy_begin;
    fs::remove_all(copy);

    Runner runner(dir.path());
    const auto start_begin = Clock::now();
    runner.run(manager::start_instance(runner.manager(), id));
    const auto start_time = Clock::now() - start_begin;
    ::sync();

    std::map<std::string, Clock::time_point> at;
    const auto begin = Clock::now();
    runner.run(
        maintenance::run_data_switch(runner.manager(), id, release, std::nullopt,
                                     [&](std::string_view point) { at[std::string(point)] = Clock::now(); }));
    const auto snapshot = at.at(std::string(maintenance::SWITCH_AFTER_SAFETY_SNAPSHOT)) - begin;
    const auto staging = at.at(std::string(maintenance::SWITCH_AFTER_STAGING)) -
                         at.at(std::string(maintenance::SWITCH_AFTER_SAFETY_SNAPSHOT));
    const auto switching = at.at(std::string(maintenance::SWITCH_AFTER_STATE_SAVE)) -
                           at.at(std::string(maintenance::SWITCH_AFTER_STAGING));
    const auto probe = at.at(std::string(maintenance::SWITCH_AFTER_CHECK_START)) -
                       at.at(std::string(maintenance::SWITCH_AFTER_STATE_SAVE));
    const auto away = snapshot + staging + switching + probe;
    const auto floor = copy_time + start_time;
    const auto cached_floor = cached_copy_time + start_time;
    std::printf("%5d  %8.2f  %7.2f  %6.3f  %5.2f  %4.2f  | %5.2f  %5.2f  %5.2f  %5.2f | %5.2f | %11.2f  %5.2f\n",
                round + 1, seconds(snapshot), seconds(staging), seconds(switching), seconds(probe), seconds(away),
                seconds(cached_copy_time), seconds(copy_time), seconds(start_time), seconds(floor),
                seconds(away) / seconds(floor), seconds(cached_floor), seconds(away) / seconds(cached_floor));
  }
  return 0;
}
