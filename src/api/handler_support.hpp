#pragma once

// How the management API's handlers turn an operation into an answer: success as given, a failure
// as the fixed 409 answer, cancellation passed on untouched.
//
// The operation is a template parameter, not a std::function: a lambda turned into a temporary
// std::function inside a co_await expression has crashed g++ 12.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "core/cancellation.hpp"
#include "manager/manager.hpp"

namespace sarovel::api {

// 200 {"ok": true}.
inline JsonResponse ok_response() { return JsonResponse{200, nlohmann::json::object({{"ok", true}})}; }

// Runs `operation` (a coroutine returning the success answer); any failure but cancellation becomes
// the fixed 409 answer once the operation has unwound and released its locks.
template <typename Operation>
boost::asio::awaitable<JsonResponse> answer(Operation operation) {
  std::exception_ptr failure;
  try {
    co_return co_await operation();
  } catch (...) {
    failure = std::current_exception();
  }
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  co_return operation_failed(failure);
}

// Runs `operation` (a coroutine returning nothing) under the operation lock and answers 200
// {"ok": true}, or as answer() does. The lock is released before the answer is built and before
// anything is written to standard error.
template <typename Operation>
boost::asio::awaitable<JsonResponse> under_operation_lock(std::shared_ptr<manager::Manager> manager,
                                                          Operation operation) {
  co_return co_await answer([&]() -> boost::asio::awaitable<JsonResponse> {
    {
      manager::OperationGuard guard = co_await manager::acquire_operation_lock(manager);
      co_await operation();
    }
    co_return ok_response();
  });
}

}  // namespace sarovel::api
