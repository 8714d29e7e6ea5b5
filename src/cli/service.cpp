#include "cli/service.hpp"

#include "cli/service_host.hpp"

namespace sarovel::cli {

boost::asio::awaitable<void> run_service_dispatcher(Runtime& /*runtime*/, std::filesystem::path data_dir) {
  // The main thread becomes the control dispatcher until the service has stopped; the service runs on
  // a runtime of its own, so the first one stays idle meanwhile.
  dispatch_service(data_dir);
  co_return;
}

}  // namespace sarovel::cli
