#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

namespace sarovel::cli {

// `doctor`: opens the manager exactly as serving would, reports the console address and lets it go.
boost::asio::awaitable<void> run_doctor(std::filesystem::path data_dir);

}  // namespace sarovel::cli
