// state.json: instances and the audit log.
#include "config/records.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sarovel::fuzz::expect_error([&] { sarovel::config::deserialize_disk(sarovel::fuzz::text(data, size)); });
  return 0;
}
