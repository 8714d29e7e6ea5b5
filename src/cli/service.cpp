#include "cli/service.hpp"

#include "core/error.hpp"

namespace sarovel::cli {

boost::asio::awaitable<void> run_service_dispatcher(Runtime& /*runtime*/,
                                                    std::filesystem::path /*data_dir*/) {
  throw Error("The service command is not available yet in this build");
  co_return;
}

}  // namespace sarovel::cli
