#pragma once

// The management API's start, stop and restart handlers, as plain functions of the shared Manager and
// the parsed instance id. Each takes the operation lock, runs the operation, lets go of the lock and
// answers 200 {"ok": true}; any failure answers 409 with OPERATION_FAILED_MESSAGE and prints the
// operation's own message on standard error. Cancellation of the awaiting request is passed on.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/api_error.hpp"
#include "config/ids.hpp"

namespace sarovel::manager {
class Manager;
}

namespace sarovel::api {

// POST /api/v1/instances/{id}/start
boost::asio::awaitable<JsonResponse> start_instance_endpoint(std::shared_ptr<manager::Manager> manager,
                                                             config::Uuid id);

// POST /api/v1/instances/{id}/stop: audit stop/requested, the tree stop, the error text removed,
// audit stop/ok.
boost::asio::awaitable<JsonResponse> stop_instance(std::shared_ptr<manager::Manager> manager,
                                                   config::Uuid id);

// POST /api/v1/instances/{id}/restart: audit restart/requested, the tree stop, then a start.
boost::asio::awaitable<JsonResponse> restart_instance(std::shared_ptr<manager::Manager> manager,
                                                      config::Uuid id);

}  // namespace sarovel::api
