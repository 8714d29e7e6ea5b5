// The body of an instance's health answer, which the instance's own process writes.
#include "fuzz_support.hpp"
#include "manager/start.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const sarovel::config::Instance instance = sarovel::fuzz::sample_instance();
  sarovel::fuzz::expect_error(
      [&] { sarovel::manager::check_health_answer(sarovel::fuzz::text(data, size), instance); });
  return 0;
}
