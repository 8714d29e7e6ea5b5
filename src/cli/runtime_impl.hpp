#pragma once

// Template part of cli/runtime.hpp.
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <optional>

namespace sarovel::cli {

// `local` ends as soon as run() returns. A blocking-pool thread may still be inside its post of a
// completion to it then; the context's destruction waits for that post (maintenance::run_blocking).
template <typename T>
T Runtime::block_on(std::function<boost::asio::awaitable<T>()> body) {
  boost::asio::io_context local(1);
  std::exception_ptr failure;
  std::optional<T> result;
  boost::asio::co_spawn(local, body(), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  local.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

template <>
inline void Runtime::block_on<void>(std::function<boost::asio::awaitable<void>()> body) {
  boost::asio::io_context local(1);
  std::exception_ptr failure;
  boost::asio::co_spawn(local, body(), [&](std::exception_ptr e) { failure = e; });
  local.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace sarovel::cli
