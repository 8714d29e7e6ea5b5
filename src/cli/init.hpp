#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/command_line.hpp"

namespace sarovel::cli {

// `init`: creates a new private data directory bound to the platform key, with a fresh administrator
// token, and prints where it is and how to reach the console.
boost::asio::awaitable<void> run_init(Command::Init options);

}  // namespace sarovel::cli
