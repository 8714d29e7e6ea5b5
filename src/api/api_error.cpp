#include "api/api_error.hpp"

#include <cstdio>
#include <string>

#include "core/error.hpp"

namespace sarovel::api {

JsonResponse error_answer(const ApiError& error) noexcept {
  JsonResponse response;
  response.status = error.status;
  try {
    response.body = nlohmann::json::object({{"error", std::string(error.message)}});
  } catch (...) {
    // Only an allocation failure lands here; an empty body still carries the status.
  }
  return response;
}

JsonResponse operation_failed(const std::exception_ptr& error) {
  // One write per line, so that lines of concurrent failures never interleave.
  const std::string line = "Manager operation failed: " + outermost_message(error) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return error_answer(OPERATION_FAILED);
}

}  // namespace sarovel::api
