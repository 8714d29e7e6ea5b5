/*
 * Reports whether a captured exception is Asio's operation_aborted system error, by rethrowing it;
 * every other exception, of any type, counts as no cancellation.
 */
#include "core/cancellation.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace sarovel {

bool is_cancellation(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace sarovel
