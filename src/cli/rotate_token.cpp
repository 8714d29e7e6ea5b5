#include "cli/rotate_token.hpp"

#include <iostream>

#include "config/config.hpp"
#include "config/ids.hpp"
#include "config/storage.hpp"

namespace sarovel::cli {

void run_rotate_token(const std::filesystem::path& data_dir) {
  // Held until after the success line; a running manager or another command keeps us out.
  const config::LockFile lock = config::lock_data_dir(data_dir);
  config::Config config = config::load_config(data_dir);
  const std::string token = config::random_hex_token();
  config.token_hash = config::sha256_hex(token);
  // The token file first: if manager.json cannot be written, the old token stays the valid one.
  config::write_atomic(data_dir / config::TOKEN_FILE, token);
  config::write_atomic(data_dir / config::CONFIG_FILE, config::serialize_config(config));
  std::cout
      << "Administrator token rotated. Read the private bootstrap-token.txt file, then restart the manager.\n"
      << std::flush;
}

}  // namespace sarovel::cli
