// A snapshot manifest.
#include "backup/snapshot.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sarovel::fuzz::expect_error([&] { sarovel::backup::deserialize_snapshot(sarovel::fuzz::text(data, size)); });
  return 0;
}
