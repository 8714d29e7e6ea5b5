#include "cli/stage_release.hpp"

#include <iostream>

#include "config/config.hpp"
#include "config/releases.hpp"

namespace sarovel::cli {

void run_stage_release(const Command::StageRelease& options) {
  // Only a directory with a valid configuration takes releases; the configuration itself plays no part.
  (void)config::load_config(options.data_dir);
  // No lock: staging builds its entry aside and moves it into place, so a serving manager is unaffected.
  const config::Release release =
      config::stage_release(options.data_dir, options.server_binary, options.server_sha256, options.version);
  std::cout << "Staged " << release.version << " (" << release.sha256
            << "). Select it in the dashboard or JSON API to update instances.\n"
            << std::flush;
}

}  // namespace sarovel::cli
