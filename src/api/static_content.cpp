/*
 * Builds the fixed answers: a JSON health record, the embedded console files and API description
 * under their content types, and the 404 error.
 */
#include "api/static_content.hpp"

#include <string_view>

#include "api/assets.hpp"
#include "api/response.hpp"
#include "core/version.hpp"

namespace sarovel::api {
namespace {

// The four asset answers share this helper and differ only in asset name and content type.
http::Response asset_response(std::string_view name, std::string_view content_type) {
  http::Response response;
  response.headers.set("content-type", content_type);
  response.static_body = asset_bytes(name);
  return response;
}

}  // namespace

http::Response health() {
  // Status 200 with exactly three members: service, status "ok" and version.
  return to_http(JsonResponse{200, {{"service", PROGRAM_NAME}, {"status", "ok"}, {"version", VERSION}}});
}

http::Response index_html() { return asset_response("index.html", "text/html; charset=utf-8"); }
http::Response app_js() { return asset_response("app.js", "text/javascript; charset=utf-8"); }
http::Response app_css() { return asset_response("app.css", "text/css; charset=utf-8"); }
http::Response openapi_json() { return asset_response("openapi.json", JSON_CONTENT_TYPE); }

// Uses the shared API error form, so unrouted paths fail like other errors.
http::Response not_found() { return api::error_response(ApiError{404, "Not found"}); }

}  // namespace sarovel::api
