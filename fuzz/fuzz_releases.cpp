// A release entry of the release catalog.
#include "config/releases.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sarovel::fuzz::expect_error([&] { sarovel::config::deserialize_release(sarovel::fuzz::text(data, size)); });
  return 0;
}
