#include "cli/doctor.hpp"

#include "core/error.hpp"

namespace sarovel::cli {

boost::asio::awaitable<void> run_doctor(std::filesystem::path /*data_dir*/) {
  throw Error("The doctor command is not available yet in this build");
  co_return;
}

}  // namespace sarovel::cli
