#include "cli/init.hpp"

#include <sys/stat.h>

#include "core/error.hpp"

namespace sarovel::cli {

namespace {

// A path whose metadata can be read (following a link) holds existing data; any failure to read it
// counts as absence, and the later creation step refuses what is really there.
bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

boost::asio::awaitable<void> run_init(Command::Init options) {
  if (path_exists(options.data_dir))
    throw Error("Choose a new data directory; existing data is never replaced");
  throw Error("The init command is not available yet in this build");
  co_return;
}

}  // namespace sarovel::cli
