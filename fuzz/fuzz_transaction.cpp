// transaction.json: the record of a data switch in progress, read at start-up.
#include "fuzz_support.hpp"
#include "maintenance/transaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sarovel::fuzz::expect_error(
      [&] { sarovel::maintenance::deserialize_transaction(sarovel::fuzz::text(data, size)); });
  return 0;
}
