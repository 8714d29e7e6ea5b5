#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "cli/runtime.hpp"

namespace sarovel::cli {

// `serve`: runs the web console, API and instance supervisor in a terminal until Ctrl-C or SIGTERM.
boost::asio::awaitable<void> run_serve(Runtime& runtime, std::filesystem::path data_dir);

}  // namespace sarovel::cli
