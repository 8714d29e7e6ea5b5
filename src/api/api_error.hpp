#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

namespace sarovel::api {

// What every failed instance operation tells the client; the operation's own message goes to
// standard error only, so clients learn nothing about the host beyond this fixed hint.
inline constexpr std::string_view OPERATION_FAILED_MESSAGE =
    "The operation could not complete. Check the instance state, revision, configured limits and host ports.";

inline constexpr std::string_view INVALID_SETTINGS_MESSAGE = "Invalid instance settings";

// A client-visible error: an HTTP status with a fixed message (never built from error details).
struct ApiError {
  std::uint16_t status;
  std::string_view message;
};

// A handler's answer before the router turns it into HTTP: status and a JSON body, sent as
// application/json.
struct JsonResponse {
  std::uint16_t status = 200;
  nlohmann::json body;
};

// {"error": message} with the error's status. Cannot fail.
JsonResponse error_answer(const ApiError& error) noexcept;

inline constexpr ApiError OPERATION_FAILED{409, OPERATION_FAILED_MESSAGE};
inline constexpr ApiError INVALID_SETTINGS{400, INVALID_SETTINGS_MESSAGE};

// The answer to a failed operation: writes "Manager operation failed: {outermost message}" to
// standard error and returns 409 with OPERATION_FAILED_MESSAGE. Call it after every lock of the
// operation has been released.
JsonResponse operation_failed(const std::exception_ptr& error);

}  // namespace sarovel::api
