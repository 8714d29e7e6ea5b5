/*
 * Builds the management router. api_routes lists every method and pattern with its handler. The
 * templates here adapt API functions to the Handler signature by reading the path id, parsing a
 * JSON body or returning a fixed answer. listener_identity takes the expected Host, Origin and TLS
 * flag from the configuration. build_router combines them with the manager and token hash into one
 * shared immutable Router, and router_handler hands that Router to the HTTP server.
 */
#include "api/routes.hpp"

#include <utility>

#include "api/backups_endpoint.hpp"
#include "api/endpoints.hpp"
#include "api/instance_handlers.hpp"
#include "api/jobs_endpoint.hpp"
#include "api/lifecycle_handlers.hpp"
#include "api/session.hpp"
#include "api/static_content.hpp"
#include "config/config.hpp"
#include "json/record.hpp"
#include "manager/manager.hpp"

namespace sarovel::api {
namespace {

// Handlers that answer fixed content ignore the request entirely.
template <http::Response (*Answer)()>
boost::asio::awaitable<http::Response> fixed(RouteContext&) {
  co_return Answer();
}

// at(0) is the first path parameter, already checked and lower-cased by the router. On a route
// without parameters, at throws, and the router's catch turns that into the operation-failure
// answer.
config::Uuid id_param(const RouteContext& context) { return config::Uuid::parse(context.params.at(0)); }

// Instance operations that take the path's instance id and no body.
template <boost::asio::awaitable<JsonResponse> (*Operation)(std::shared_ptr<manager::Manager>, config::Uuid)>
boost::asio::awaitable<http::Response> instance_operation(RouteContext& context) {
  // Each template instance has the Handler signature, so one line in the table is enough per
  // operation.
  co_return to_http(co_await Operation(context.state.manager, id_param(context)));
}

template <typename Body>
boost::asio::awaitable<BodyOrRefusal<Body>> read_body(RouteContext& context) {
  // Parse errors from json::read_document come back through read_json_body as a 400 or 422
  // refusal.
  co_return co_await read_json_body<Body>(
      context.request, [](std::string_view text) { return json::read_document<Body>(text); });
}

boost::asio::awaitable<http::Response> create_instance_route(RouteContext& context) {
  auto body = co_await read_body<Create>(context);
  // A refusal is returned before the manager is touched. std::get on the lvalue variant copies the
  // record into create_instance's by-value parameter.
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  co_return to_http(co_await create_instance(context.state.manager, std::get<Create>(body)));
}

boost::asio::awaitable<http::Response> update_settings_route(RouteContext& context) {
  // The id was already checked by the router, so only the body can be refused below.
  const config::Uuid id = id_param(context);
  auto body = co_await read_body<Update>(context);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  co_return to_http(co_await update_settings(context.state.manager, id, std::get<Update>(body)));
}

boost::asio::awaitable<http::Response> host_status_route(RouteContext& context) {
  co_return to_http(host_status(*context.state.manager));
}

boost::asio::awaitable<http::Response> list_instances_route(RouteContext& context) {
  // Returned as is, without to_http, unlike the other handlers here.
  co_return list_instances(*context.state.manager);
}

boost::asio::awaitable<http::Response> list_audit_route(RouteContext& context) {
  co_return to_http(list_audit(*context.state.manager));
}

boost::asio::awaitable<http::Response> list_releases_route(RouteContext& context) {
  co_return to_http(list_releases(*context.state.manager));
}

boost::asio::awaitable<http::Response> reload_tls_route(RouteContext& context) {
  co_return to_http(co_await reload_tls(context.state.manager));
}

}  // namespace

// Order decides only between patterns of the same shape, since the router takes the first match.
// Just the four routes marked RouteBody::json get their body read by the guard, and each reads it
// through read_json_body. GET routes also answer HEAD.
std::vector<Route> api_routes() {
  return {
      {"GET", "/", fixed<index_html>},
      {"GET", "/app.js", fixed<app_js>},
      {"GET", "/app.css", fixed<app_css>},
      {"GET", "/health", fixed<health>},
      {"POST", "/api/v1/session", login_route, RouteBody::json},
      {"GET", "/api/v1/session", current_session_route},
      {"POST", "/api/v1/logout", logout_route},
      {"GET", "/api/v1/status", host_status_route},
      {"GET", "/api/v1/instances", list_instances_route},
      {"POST", "/api/v1/instances", create_instance_route, RouteBody::json},
      {"PUT", "/api/v1/instances/{id}", update_settings_route, RouteBody::json},
      {"POST", "/api/v1/instances/{id}/start", instance_operation<start_instance_endpoint>},
      {"POST", "/api/v1/instances/{id}/stop", instance_operation<stop_instance>},
      {"POST", "/api/v1/instances/{id}/restart", instance_operation<restart_instance>},
      {"POST", "/api/v1/instances/{id}/owner-code", instance_operation<read_owner_code>},
      {"POST", "/api/v1/instances/{id}/archive", instance_operation<archive_instance>},
      {"POST", "/api/v1/instances/{id}/restore", instance_operation<unarchive_instance>},
      {"POST", "/api/v1/tls/reload", reload_tls_route},
      {"GET", "/api/v1/audit", list_audit_route},
      {"GET", "/api/v1/releases", list_releases_route},
      {"GET", "/api/v1/jobs", list_jobs_route},
      {"POST", "/api/v1/jobs", submit_job_route, RouteBody::json},
      {"GET", "/api/v1/instances/{id}/backups", list_backups_route},
      {"DELETE", "/api/v1/instances/{id}/backups/{backup_id}", delete_backup_route},
      {"GET", "/api/v1/openapi.json", fixed<openapi_json>},
  };
}

ListenerIdentity listener_identity(const config::Config& config) {
  ListenerIdentity identity;
  // Host is the admin domain, or the main domain when none is set, followed by the admin port:
  // with admin_domain unset, domain D and admin_port 8443, the result is "D:8443".
  identity.expected_host =
      config.admin_domain.value_or(config.domain) + ":" + std::to_string(config.admin_port);
  identity.expected_origin = config::management_url(config);
  // TLS counts as on whenever the configuration has a tls section.
  identity.tls = config.tls.has_value();
  return identity;
}

std::shared_ptr<const Router> make_router(ApiState state, ListenerIdentity identity) {
  return std::make_shared<const Router>(std::move(state), std::move(identity), api_routes());
}

std::shared_ptr<const Router> build_router(std::shared_ptr<manager::Manager> manager) {
  // The identity and the hash are read into locals before the call below moves manager. Argument
  // initialization order is unspecified, so reading manager->config inside that call could go
  // through a moved-from pointer.
  ListenerIdentity identity = listener_identity(manager->config);
  std::string token_hash = manager->config.token_hash;
  return make_router(make_api_state(std::move(manager), std::move(token_hash)), std::move(identity));
}

http::Handler router_handler(std::shared_ptr<const Router> router) {
  // The lambda owns a copy of the shared_ptr, so the router lives as long as any copy of the
  // handler.
  return [router = std::move(router)](http::Request& request) { return router->handle(request); };
}

}  // namespace sarovel::api
