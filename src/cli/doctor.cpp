#include "cli/doctor.hpp"

#include <iostream>

#include "config/config.hpp"
#include "maintenance/opening.hpp"
#include "manager/manager.hpp"

namespace sarovel::cli {

boost::asio::awaitable<void> run_doctor(std::filesystem::path data_dir) {
  // Opening performs every check and repair of a real start; nothing is started afterwards.
  manager::ManagerOptions options;
  options.maintenance = maintenance::opening_steps();
  std::shared_ptr<manager::Manager> manager = manager::open_manager(data_dir, std::move(options));
  std::cout << "Configuration, state, server SHA-256 pin and TLS files verified. Console: "
            << config::management_url(manager->config) << "\n"
            << std::flush;
  // Letting go of the last reference closes manager.lock.
  manager.reset();
  co_return;
}

}  // namespace sarovel::cli
