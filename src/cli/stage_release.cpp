#include "cli/stage_release.hpp"

#include "core/error.hpp"

namespace sarovel::cli {

void run_stage_release(const Command::StageRelease& /*options*/) {
  throw Error("The stage-release command is not available yet in this build");
}

}  // namespace sarovel::cli
