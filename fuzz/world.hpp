#pragma once

// One real manager with its management listener, for the targets that read what clients and
// instances send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "api/response.hpp"
#include "api/routes.hpp"
#include "config/storage.hpp"
#include "fuzz_support.hpp"
#include "http/server.hpp"
#include "manager/manager.hpp"
#include "support/data_dir.hpp"

namespace sarovel::fuzz {

// One data directory, one manager, its router and its listener on an ephemeral loopback port, made
// on first use and kept for the process's life.
class World {
 public:
  static World& get() {
    static World* world = new World();
    return *world;
  }

  const std::shared_ptr<manager::Manager>& manager() const { return manager_; }
  const config::Instance& instance() const { return instance_; }
  std::filesystem::path instance_dir() const { return config::instance_dir(manager_->data_dir, instance_.id); }

  // Sends `bytes` from a fresh client address, ends the sending side and reads until the listener
  // closes the connection or stays silent for a moment.
  void exchange(std::string_view bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Each input comes from its own address, so the per-client request window never fills.
    ++source_;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000000u | (1 + source_ % 0xfffffd));
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(0x7f000001u);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char buf[16384];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(fd);
  }

 private:
  World() {
    sarovel::testing::DataDirOptions options;
    dir_ = std::make_unique<sarovel::testing::DataDir>(options);
    manager_ = manager::open_manager(dir_->path());
    instance_ = sample_instance();
    config::ensure_directory(config::instance_dir(manager_->data_dir, instance_.id));
    auto router = api::build_router(manager_);
    http::ServerOptions server_options;
    server_options.header_timeout = std::chrono::milliseconds(300);
    server_options.body_timeout = std::chrono::milliseconds(300);
    server_options.idle_timeout = std::chrono::milliseconds(300);
    server_options.write_timeout = std::chrono::seconds(1);
    http::Response headers_only;
    api::set_security_headers(headers_only, false);
    server_options.error_headers = headers_only.headers;
    auto listener = http::bind_listener(io_.get_executor(), boost::asio::ip::make_address("127.0.0.1"), 0);
    port_ = listener.local_endpoint().port();
    boost::asio::co_spawn(io_,
                          http::serve(std::move(listener), nullptr, api::router_handler(router),
                                      std::make_shared<http::ShutdownHandle>(), server_options),
                          boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  std::unique_ptr<sarovel::testing::DataDir> dir_;
  std::shared_ptr<manager::Manager> manager_;
  config::Instance instance_;
  boost::asio::io_context io_;
  std::uint16_t port_ = 0;
  std::uint32_t source_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace sarovel::fuzz
