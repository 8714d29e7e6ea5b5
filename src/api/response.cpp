/*
 * Turns handler answers and HTTP-layer refusals into http::Response values, and adds the
 * management listener's fixed security headers. error_response goes through to_http, and to_http
 * goes through json_text_response, so every JSON answer gets the same content type.
 */
#include "api/response.hpp"

#include <string>

namespace sarovel::api {

http::Response to_http(const JsonResponse& answer) {
  // Texts reach answers from stored records; a stray invalid byte must not turn an answer into a crash.
  return json_text_response(answer.status,
                            answer.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

http::Response json_text_response(unsigned status, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.set("content-type", JSON_CONTENT_TYPE);
  response.body = std::move(body);
  return response;
}

http::Response error_response(const ApiError& error) { return to_http(error_answer(error)); }

http::Response plain_text_response(unsigned status, std::string_view reason) {
  http::Response response;
  response.status = status;
  response.headers.set("content-type", TEXT_CONTENT_TYPE);
  response.body = std::string(reason);
  return response;
}

// headers.set replaces any value already present, so a handler cannot loosen these.
void set_security_headers(http::Response& response, bool tls) {
  response.headers.set("cache-control", "no-store");
  response.headers.set("x-content-type-options", "nosniff");
  response.headers.set("x-frame-options", "DENY");
  response.headers.set("referrer-policy", "no-referrer");
  response.headers.set("permissions-policy", "camera=(), microphone=(), geolocation=()");
  response.headers.set("content-security-policy",
                       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                       "connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'");
  // max-age 31536000 seconds is 365 days. On plain HTTP the header is removed, so a handler's own
  // strict-transport-security never goes out without TLS.
  if (tls) {
    response.headers.set("strict-transport-security", "max-age=31536000");
  } else {
    response.headers.remove("strict-transport-security");
  }
}

}  // namespace sarovel::api
