// manager.json: the strict record reader either reads a Config or throws sarovel::Error.
#include "config/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sarovel::fuzz::expect_error([&] { sarovel::config::deserialize_config(sarovel::fuzz::text(data, size)); });
  return 0;
}
