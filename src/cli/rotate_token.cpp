#include "cli/rotate_token.hpp"

#include "core/error.hpp"

namespace sarovel::cli {

void run_rotate_token(const std::filesystem::path& /*data_dir*/) {
  throw Error("The rotate-token command is not available yet in this build");
}

}  // namespace sarovel::cli
