// jobs.json: the job list, and a job submission body, through the same record reader.
#include "fuzz_support.hpp"
#include "json/record.hpp"
#include "maintenance/jobs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarovel;
  auto text = fuzz::text(data, size);
  fuzz::expect_error([&] { json::read_document<std::vector<maintenance::Job>>(text); });
  fuzz::expect_error([&] { json::read_document<maintenance::SubmitJob>(text); });
  return 0;
}
