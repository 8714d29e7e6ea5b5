#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "cli/runtime.hpp"

namespace sarovel::cli {

// The main body of the program: installs the TLS provider, parses `args` (the first is the program
// path) and runs the one command they name. Returns the exit status for a parser outcome (0 after help
// or version, 2 after a usage error, with the parser's text already printed) and 0 after a command
// that succeeded; a failed command throws its error chain for `main` to report.
boost::asio::awaitable<int> run_cli(Runtime& runtime, std::vector<std::string> args);

// The process entry's work: builds the runtime, runs `run_cli` on the calling thread, shuts the runtime
// down and returns the process exit status (1 after the error report of a failed command, 101 when the
// runtime cannot be built).
int run_process(int argc, char** argv);

}  // namespace sarovel::cli
