#pragma once

// A real Manager on a temporary data directory, with the stand-in community server as its release and
// a multi-threaded io_context of its own that keeps running between operations, so that forwarders
// and background tasks live on while the test looks at them.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/storage.hpp"
#include "manager/instance_ops.hpp"
#include "manager/manager.hpp"
#include "manager/ports.hpp"
#include "manager/process.hpp"
#include "support/certs.hpp"
#include "support/community_server.hpp"
#include "support/data_dir.hpp"
#include "support/manager_fixture.hpp"
#include "support/timings.hpp"

namespace sarovel::manager::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct AuditLine {
  std::string action;
  std::string outcome;
  friend bool operator==(const AuditLine&, const AuditLine&) = default;
  friend std::ostream& operator<<(std::ostream& out, const AuditLine& line) {
    return out << line.action << "/" << line.outcome;
  }
};

inline Timings fast_timings() { return sarovel::testing::fast_timings(300ms, 3s); }

inline config::Settings plain_settings(std::string label = "Community") {
  return config::Settings{std::move(label), "eu-west", false, 100, 1024, false};
}

class RunningManager {
 public:
  explicit RunningManager(sarovel::testing::DataDirOptions options = isolated_pools(),
                          Timings timings = fast_timings())
      : dir_(std::move(options)) {
    ManagerOptions manager_options;
    manager_options.timings = timings;
    manager_ = open_manager(dir_.path(), std::move(manager_options));
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  RunningManager(const RunningManager&) = delete;
  RunningManager& operator=(const RunningManager&) = delete;

  ~RunningManager() {
    if (manager_) {
      stop_every_instance(manager_, [this](asio::awaitable<void> task) { run(std::move(task)); });
      manager_.reset();
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  const std::shared_ptr<Manager>& manager() const { return manager_; }
  Manager& operator*() const { return *manager_; }
  Manager* operator->() const { return manager_.get(); }
  sarovel::testing::DataDir& dir() { return dir_; }
  asio::io_context& io() { return io_; }

  // Runs a coroutine on a strand of the manager's io_context, as the management listener runs each
  // request, and waits (at most 30 s) for its outcome.
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("operation hung");
    return future.get();
  }

  // Starts a coroutine that a test can abandon with cancel(signal). It runs on a strand of its own, so
  // that the cancellation never races with the coroutine.
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> task, asio::cancellation_signal& signal) {
    return asio::co_spawn(strand_, std::move(task),
                          asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  }
  void cancel(asio::cancellation_signal& signal) {
    std::promise<void> done;
    asio::post(strand_, [&] {
      signal.emit(asio::cancellation_type::terminal);
      done.set_value();
    });
    done.get_future().wait();
  }

  config::Instance create(config::Settings settings = plain_settings()) {
    return run(create_instance_operation(manager_, config::Uuid::random_v4(), std::move(settings)));
  }

  fs::path instance_dir(const config::Uuid& id) const { return config::instance_dir(manager_->data_dir, id); }

  void behave(const config::Uuid& id, const nlohmann::json& behaviour) {
    sarovel::testing::write_community_server_behaviour(instance_dir(id), behaviour);
  }

  std::string status(const config::Uuid& id) {
    auto state = manager_->state.lock();
    auto processes = manager_->processes.lock();
    auto errors = manager_->errors.lock();
    return std::string(instance_status(state->instances.at(id), *processes, *errors));
  }

  std::optional<std::string> error_text(const config::Uuid& id) {
    auto errors = manager_->errors.lock();
    auto it = errors->find(id);
    if (it == errors->end()) return std::nullopt;
    return it->second;
  }

  std::optional<pid_t> pid(const config::Uuid& id) {
    auto processes = manager_->processes.lock();
    auto it = processes->find(id);
    if (it == processes->end()) return std::nullopt;
    return it->second.process.id();
  }

  // The audit entries of one instance after its creation, oldest first, as held in memory and as saved.
  std::vector<AuditLine> audit(const config::Uuid& id) {
    const auto relevant = [&](const config::Audit& entry) {
      return entry.instance == id && entry.action != "create";
    };
    std::vector<AuditLine> lines;
    {
      auto state = manager_->state.lock();
      for (const auto& entry : state->audit) {
        if (relevant(entry)) lines.push_back({entry.action, entry.outcome});
      }
    }
    std::vector<AuditLine> saved;
    for (const auto& entry : dir_.read_state().audit) {
      if (relevant(entry)) saved.push_back({entry.action, entry.outcome});
    }
    EXPECT_EQ(lines, saved) << "the saved audit log differs from the one in memory";
    return lines;
  }

  // Makes every later save of state.json fail (a non-empty directory cannot be replaced by a file,
  // whoever runs the test), until the returned object is destroyed.
  class StateWriteBlock {
   public:
    explicit StateWriteBlock(fs::path state) : state_(std::move(state)), aside_(state_.string() + ".aside") {
      fs::rename(state_, aside_);
      fs::create_directory(state_);
      sarovel::testing::write_community_server_behaviour(state_, nlohmann::json::object());
    }
    ~StateWriteBlock() {
      fs::remove_all(state_);
      fs::rename(aside_, state_);
    }

   private:
    fs::path state_;
    fs::path aside_;
  };
  std::unique_ptr<StateWriteBlock> block_state_writes() {
    return std::make_unique<StateWriteBlock>(manager_->data_dir / config::STATE_FILE);
  }

 private:
  sarovel::testing::DataDir dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
  std::shared_ptr<Manager> manager_;
};

// The message of the error a future ends with, or "" when it succeeds.
template <typename T>
std::string failure_of(std::future<T>& future) {
  try {
    future.get();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The message of what `fn` throws, or "" when it returns.
template <typename F>
std::string failure_of_call(F&& fn) {
  return message_of(std::forward<F>(fn));
}

// Whether the manager could bind 127.0.0.1:port right now, for TCP and for UDP.
inline bool tcp_port_free(std::uint16_t port) {
  try {
    bind_tcp_listener(loopback_v4(), port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
inline bool udp_port_free(std::uint16_t port) {
  try {
    bind_udp_socket(loopback_v4(), port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace sarovel::manager::testing
