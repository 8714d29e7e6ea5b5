#include "cli/serve.hpp"

#include "core/error.hpp"

namespace sarovel::cli {

boost::asio::awaitable<void> run_serve(Runtime& /*runtime*/, std::filesystem::path /*data_dir*/) {
  throw Error("The serve command is not available yet in this build");
  co_return;
}

}  // namespace sarovel::cli
