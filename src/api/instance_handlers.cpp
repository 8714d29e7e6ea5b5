/*
 * Defines how Create and Update request bodies map to JSON, and the handlers that create, update,
 * archive and unarchive instances and reveal an owner code. The settings field uses custom read
 * and write steps: it is read through the request form of the settings and written with the
 * Settings codec. The create and update handlers validate the settings before any manager
 * operation. Each handler then runs its manager operation inside answer(), which turns a
 * non-cancellation failure into the fixed 409 answer.
 */
#include "api/instance_handlers.hpp"

#include "api/handler_support.hpp"
#include "core/error.hpp"
#include "manager/instance_ops.hpp"
#include "manager/manager.hpp"

namespace sarovel::api {

namespace {

// Replaces the whole Settings value with the deserialized one instead of filling its fields in
// place.
void read_settings(json::Reader& reader, config::Settings& out) {
  out = config::deserialize_request_settings(reader);
}

// Shared by Create and Update; it works for any request type with a settings member.
template <typename T>
void write_settings(json::Writer& writer, const T& request) {
  json::Codec<config::Settings>::write(writer, request.settings);
}

// Only Error is caught and turned into false; any other exception thrown by the validation
// propagates to the caller.
bool settings_valid(const config::Settings& settings) {
  try {
    config::validate_settings(settings);
    return true;
  } catch (const Error&) {
    // The validation's own message reaches neither the client nor standard error.
    return false;
  }
}

}  // namespace

// The static record is built once, on the first call, and the same reference is returned
// afterwards.
const json::Record<Create>& describe(std::type_identity<Create>) {
  static const json::Record<Create> record{
      "struct Create",
      {json::field<&Create::request_id>("request_id"),
       json::Field<Create>{"settings", [](json::Reader& r, Create& c) { read_settings(r, c.settings); },
                           write_settings<Create>, true}}};
  return record;
}

const json::Record<Update>& describe(std::type_identity<Update>) {
  static const json::Record<Update> record{
      "struct Update",
      {json::field<&Update::revision>("revision"),
       json::Field<Update>{"settings", [](json::Reader& r, Update& u) { read_settings(r, u.settings); },
                           write_settings<Update>, true}}};
  return record;
}

boost::asio::awaitable<JsonResponse> create_instance(std::shared_ptr<manager::Manager> manager,
                                                     Create request) {
  // The check runs before answer(), so invalid settings get the INVALID_SETTINGS answer rather
  // than the 409 failure, and no manager operation starts.
  if (!settings_valid(request.settings)) co_return error_answer(INVALID_SETTINGS);
  co_return co_await answer([&]() -> boost::asio::awaitable<JsonResponse> {
    config::Instance instance =
        co_await manager::create_instance_operation(manager, request.request_id, request.settings);
    co_return JsonResponse{200, nlohmann::json::object({{"instance", config::instance_to_value(instance)}})};
  });
}

boost::asio::awaitable<JsonResponse> update_settings(std::shared_ptr<manager::Manager> manager,
                                                     config::Uuid id, Update request) {
  // Same early refusal as in create_instance; the revision is only passed on to the update
  // operation.
  if (!settings_valid(request.settings)) co_return error_answer(INVALID_SETTINGS);
  co_return co_await answer([&]() -> boost::asio::awaitable<JsonResponse> {
    config::Instance instance =
        co_await manager::update_settings_operation(manager, id, request.revision, request.settings);
    co_return JsonResponse{200, nlohmann::json::object({{"instance", config::instance_to_value(instance)}})};
  });
}

boost::asio::awaitable<JsonResponse> archive_instance(std::shared_ptr<manager::Manager> manager,
                                                      config::Uuid id) {
  co_return co_await answer([&]() -> boost::asio::awaitable<JsonResponse> {
    // Archiving and unarchiving share set_archived and differ only in the flag; success is the
    // plain ok answer.
    co_await manager::set_archived(manager, id, true);
    co_return ok_response();
  });
}

boost::asio::awaitable<JsonResponse> unarchive_instance(std::shared_ptr<manager::Manager> manager,
                                                        config::Uuid id) {
  co_return co_await answer([&]() -> boost::asio::awaitable<JsonResponse> {
    co_await manager::set_archived(manager, id, false);
    co_return ok_response();
  });
}

boost::asio::awaitable<JsonResponse> read_owner_code(std::shared_ptr<manager::Manager> manager,
                                                     config::Uuid id) {
  co_return co_await answer([&]() -> boost::asio::awaitable<JsonResponse> {
    std::string code = co_await manager::reveal_owner_code(manager, id);
    co_return JsonResponse{200, nlohmann::json::object({{"code", std::move(code)}})};
  });
}

}  // namespace sarovel::api
