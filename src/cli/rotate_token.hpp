#pragma once

#include <filesystem>

namespace sarovel::cli {

// `rotate-token`: replaces the administrator token while no manager holds the data directory.
void run_rotate_token(const std::filesystem::path& data_dir);

}  // namespace sarovel::cli
