#include "cli/serve.hpp"

#include "cli/serve_manager.hpp"

namespace sarovel::cli {

boost::asio::awaitable<void> run_serve(Runtime& runtime, std::filesystem::path data_dir) {
  // A terminal run: no stop signal and no ready callback; Ctrl-C or SIGTERM ends it.
  co_await serve_manager(runtime, std::move(data_dir), std::nullopt, std::nullopt);
}

}  // namespace sarovel::cli
