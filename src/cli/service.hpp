#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "cli/runtime.hpp"

namespace sarovel::cli {

// `service`: runs the manager under the host's service manager until it is told to stop.
boost::asio::awaitable<void> run_service_dispatcher(Runtime& runtime, std::filesystem::path data_dir);

}  // namespace sarovel::cli
