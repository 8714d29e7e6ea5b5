#pragma once

// The management API's handlers for instance creation, settings update, archive, restore and the
// owner code, as plain functions of the shared Manager and the parsed request. The router reads the
// bodies into Create and Update with the record reader (json::read_document / json::Codec) before it
// calls them; a failed operation answers 409 with OPERATION_FAILED_MESSAGE and prints its message on
// standard error, invalid settings answer 400.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "api/api_error.hpp"
#include "config/ids.hpp"
#include "config/records.hpp"
#include "json/record.hpp"

namespace sarovel::manager {
class Manager;
}

namespace sarovel::api {

// Body of POST /api/v1/instances.
struct Create {
  config::Uuid request_id;
  config::Settings settings;
};

// Body of PUT /api/v1/instances/{id}.
struct Update {
  std::uint64_t revision = 0;
  config::Settings settings;
};

const json::Record<Create>& describe(std::type_identity<Create>);
const json::Record<Update>& describe(std::type_identity<Update>);

// POST /api/v1/instances: 200 {"instance": view}.
boost::asio::awaitable<JsonResponse> create_instance(std::shared_ptr<manager::Manager> manager,
                                                     Create request);

// PUT /api/v1/instances/{id}: 200 {"instance": view}.
boost::asio::awaitable<JsonResponse> update_settings(std::shared_ptr<manager::Manager> manager,
                                                     config::Uuid id, Update request);

// POST /api/v1/instances/{id}/archive and /restore: 200 {"ok": true}.
boost::asio::awaitable<JsonResponse> archive_instance(std::shared_ptr<manager::Manager> manager,
                                                      config::Uuid id);
boost::asio::awaitable<JsonResponse> unarchive_instance(std::shared_ptr<manager::Manager> manager,
                                                        config::Uuid id);

// POST /api/v1/instances/{id}/owner-code: 200 {"code": text}.
boost::asio::awaitable<JsonResponse> read_owner_code(std::shared_ptr<manager::Manager> manager,
                                                     config::Uuid id);

}  // namespace sarovel::api
