#include "cli/init.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "cli/key_set.hpp"
#include "cli/private_dir.hpp"
#include "config/config.hpp"
#include "config/ids.hpp"
#include "config/records.hpp"
#include "config/storage.hpp"
#include "core/error.hpp"
#include "http/tls.hpp"

namespace sarovel::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* EXISTING_DATA = "Choose a new data directory; existing data is never replaced";

// A path whose metadata can be read (following a link) holds existing data; a failure to read it
// counts as absence, and creating the directory later refuses whatever is really there.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The absolute path with every link resolved; the file must exist. Fails with the OS error.
fs::path canonical_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) throw_os_error();
  return fs::path(resolved.get());
}

// Creates exactly one new directory. Unlike a directory that merely exists afterwards, this never
// adopts a directory that appeared since the first check: an existing one is refused like at the start.
void create_new_directory(const fs::path& path) {
  config::reject_links(path);
  if (::mkdir(path.c_str(), 0700) == 0) return;
  const int err = errno;
  if (err == EEXIST) throw Error(EXISTING_DATA);
  throw_os_error(err);
}

config::Config build_config(const Command::Init& options, std::optional<config::TlsFiles> tls,
                            std::string token_hash, nlohmann::json public_jwk) {
  config::Config config;
  config.schema = config::SCHEMA_VERSION;
  config.domain = options.domain;
  config.admin_domain = options.admin_domain;
  config.admin_bind = options.admin_bind;
  config.public_bind = options.public_bind;
  config.admin_port = options.admin_port;
  config.https_ports = {10000, 10999};
  config.backend_ports = {20000, 20999};
  config.relay_ports = {30000, 30999};
  config.media_ports = {40000, 49999};
  config.media_block = 100;
  config.max_instances = 32;
  config.tls = std::move(tls);
  config.development = options.development;
  config.public_ip = options.public_ip;
  config.server_sha256 = options.server_sha256;
  config.token_hash = std::move(token_hash);
  config.public_jwk = std::move(public_jwk);
  return config;
}

}  // namespace

boost::asio::awaitable<void> run_init(Command::Init options) {
  if (metadata_readable(options.data_dir)) throw Error(EXISTING_DATA);

  // The bytes written into the directory are the bytes that were hashed.
  const std::string server = config::read_limited_file(options.server_binary, config::BINARY_FILE_LIMIT);
  if (config::sha256_hex(server) != options.server_sha256) {
    throw Error("Server binary does not match the supplied SHA-256");
  }

  std::optional<config::TlsFiles> tls;
  if (options.tls_cert && options.tls_key) {
    config::TlsFiles files;
    files.cert = canonical_path(*options.tls_cert);
    files.key = canonical_path(*options.tls_key);
    tls = std::move(files);
  }

  const std::string token = config::random_hex_token();
  std::string token_hash = config::sha256_hex(token);

  // Nothing is written before the platform key is in hand.
  nlohmann::json public_jwk = co_await fetch_platform_key_set();

  const config::Config config = build_config(options, tls, std::move(token_hash), std::move(public_jwk));
  config::validate_config(config);
  if (config.tls) {
    // The manager loads these files whenever it opens; prove now that it will be able to.
    (void)http::load_tls_server_context(config.tls->cert, config.tls->key);
    // And that clients will accept what it serves.
    http::check_certificate_serves(http::read_tls_file(config.tls->cert), config.domain, config.admin_domain);
  }

  create_new_directory(options.data_dir);
  restrict_data_dir_acl(options.data_dir);
  const fs::path root = canonical_path(options.data_dir);
  config::ensure_directory(root / config::BIN_DIR);
  config::ensure_directory(root / config::INSTANCES_DIR);

  // manager.json comes last: a directory without it cannot be opened as a manager's.
  config::write_atomic(config::server_exe_path(root), server, config::FileMode::executable);
  const fs::path token_file = root / config::TOKEN_FILE;
  config::write_atomic(token_file, token);
  config::write_atomic(root / config::STATE_FILE, config::serialize_disk(config::Disk{}));
  config::write_atomic(root / config::CONFIG_FILE, config::serialize_config(config));

  std::cout << "Initialized " << root.native() << "\n"
            << "Console: " << config::management_url(config) << "\n"
            << "Private administrator token file: " << token_file.native() << "\n"
            << std::flush;
}

}  // namespace sarovel::cli
