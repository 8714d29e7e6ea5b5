#pragma once

#include "cli/command_line.hpp"

namespace sarovel::cli {

// `stage-release`: adds a verified server executable to the release catalog; works while serving.
void run_stage_release(const Command::StageRelease& options);

}  // namespace sarovel::cli
