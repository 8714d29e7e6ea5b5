#pragma once

#include <exception>

namespace sarovel {

// Whether a failure is the cancellation of the awaiting coroutine: callers pass it on untouched
// instead of handling it as a failure, since it is no failure of the work that was cancelled.
bool is_cancellation(const std::exception_ptr& error) noexcept;

}  // namespace sarovel
