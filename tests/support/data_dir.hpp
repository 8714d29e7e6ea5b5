#pragma once

// A data directory for tests: a private temporary directory with bin/, instances/, a pinned server
// executable, manager.json and state.json, and a known administrator token. Header-only so every test
// binary that links the config area can use it.
//
//   sarovel::testing::DataDir dir;                       // development mode, the stand-in server pinned
//   auto manager = open_manager(dir.path(), ...);
//   auth header: "Bearer " + std::string(sarovel::testing::DataDir::TOKEN)

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/ids.hpp"
#include "config/records.hpp"
#include "config/storage.hpp"
#include "core/error.hpp"

namespace sarovel::testing {

// Writes `bytes` to `path` as it stands, creating its parent directories.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) throw Error("Could not write " + path.string());
}

// The whole of a regular file of up to 1 GiB.
inline std::string read_bytes(const std::filesystem::path& path) { return config::read_limited_file(path, 1 << 30); }

// The message of what `fn` throws, or "" when it returns: table tests compare against the exact text.
inline std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/sarovel-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw_os_error();
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only directories behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// A public P-256 key in JWK form (any 32-byte coordinates pass the manager's check).
inline nlohmann::json test_public_jwk() {
  return nlohmann::json{{"kty", "EC"},
                        {"crv", "P-256"},
                        {"x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"},
                        {"y", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"},
                        {"kid", "test"}};
}

// What the data directory is built with; the defaults are a valid development configuration.
struct DataDirOptions {
  // The executable pinned as bin/sarovel-server.exe; empty writes a small stand-in text instead.
  std::filesystem::path server_binary =
#ifdef SAROVEL_COMMUNITY_SERVER
      SAROVEL_COMMUNITY_SERVER;
#else
      {};
#endif
  bool development = true;
  std::uint16_t admin_port = 8443;
  config::PortRange https_ports{10000, 10999};
  config::PortRange backend_ports{20000, 20999};
  config::PortRange relay_ports{30000, 30999};
  config::PortRange media_ports{40000, 49999};
  std::uint16_t media_block = 100;
  std::uint64_t max_instances = 32;
  std::optional<config::TlsFiles> tls;
  std::optional<config::Ipv4Address> public_ip;
  // Write manager.json and state.json (false leaves an unfinished init: only bin/ and instances/).
  bool write_records = true;
};

class DataDir {
 public:
  // The administrator token whose digest manager.json holds.
  static constexpr std::string_view TOKEN =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  explicit DataDir(DataDirOptions options = {}) : options_(std::move(options)) {
    root_ = temp_.path() / "data";
    config::ensure_directory(root_);
    config::ensure_directory(root_ / config::BIN_DIR);
    config::ensure_directory(root_ / config::INSTANCES_DIR);
    const std::string binary =
        options_.server_binary.empty()
            ? std::string("#!/bin/sh\nexit 0\n")
            : config::read_limited_file(options_.server_binary, config::BINARY_FILE_LIMIT);
    config::write_atomic(config::server_exe_path(root_), binary, config::FileMode::executable);
    config::write_atomic(root_ / config::TOKEN_FILE, TOKEN);

    config_.schema = config::SCHEMA_VERSION;
    config_.domain = options_.development ? "localhost" : "sarovel.test";
    config_.admin_bind = *config::IpAddress::parse("127.0.0.1");
    config_.public_bind = *config::Ipv4Address::parse("127.0.0.1");
    config_.admin_port = options_.admin_port;
    config_.https_ports = options_.https_ports;
    config_.backend_ports = options_.backend_ports;
    config_.relay_ports = options_.relay_ports;
    config_.media_ports = options_.media_ports;
    config_.media_block = options_.media_block;
    config_.max_instances = options_.max_instances;
    config_.tls = options_.tls;
    config_.development = options_.development;
    config_.public_ip = options_.public_ip;
    config_.server_sha256 = config::sha256_hex(binary);
    config_.token_hash = config::sha256_hex(TOKEN);
    config_.public_jwk = test_public_jwk();
    if (options_.write_records) {
      write_state(config::Disk{});
      write_config(config_);
    }
  }

  const std::filesystem::path& path() const noexcept { return root_; }
  // The directory that holds the data directory, for files that must live outside it (certificates).
  const std::filesystem::path& scratch() const noexcept { return temp_.path(); }
  const config::Config& config() const noexcept { return config_; }
  std::string token() const { return std::string(TOKEN); }
  std::string server_sha256() const { return config_.server_sha256; }

  void write_config(const config::Config& config) {
    config_ = config;
    config::write_atomic(root_ / config::CONFIG_FILE, config::serialize_config(config));
  }
  void write_state(const config::Disk& disk) { config::save_state(root_, disk); }
  config::Disk read_state() const {
    return config::deserialize_disk(
        config::read_limited_file(root_ / config::STATE_FILE, config::STATE_FILE_LIMIT));
  }

  // A valid instance record whose ports are the `slot`-th of each pool, pinned to the data directory's
  // server executable.
  config::Instance make_instance(std::size_t slot = 0) const {
    config::Instance instance;
    instance.id = config::Uuid::random_v4();
    instance.request_id = config::Uuid::random_v4();
    instance.created_at = config::now_rfc3339();
    instance.revision = 1;
    instance.settings = config::Settings{"Instance " + std::to_string(slot), "", false, 100, 2048, false};
    const auto port = [&](const config::PortRange& pool, std::size_t step) {
      return static_cast<std::uint16_t>(pool.start + slot * step);
    };
    instance.ports.https = port(config_.https_ports, 1);
    instance.ports.backend = port(config_.backend_ports, 1);
    instance.ports.turn = port(config_.relay_ports, 1);
    instance.ports.media_start = port(config_.media_ports, config_.media_block);
    instance.ports.media_end =
        static_cast<std::uint16_t>(instance.ports.media_start + config_.media_block - 1);
    instance.release = config_.server_sha256;
    return instance;
  }

 private:
  DataDirOptions options_;
  TempDir temp_;
  std::filesystem::path root_;
  config::Config config_;
};

}  // namespace sarovel::testing
