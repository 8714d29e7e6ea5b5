#pragma once

#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "http/message.hpp"

namespace sarovel::api {

inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";
inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";

// A handler's JSON answer as HTTP: compact JSON, keys in byte order, content type application/json.
http::Response to_http(const JsonResponse& answer);
// An answer whose JSON text is already written, with the same content type.
http::Response json_text_response(unsigned status, std::string body);

// {"error": message} with the error's status, as HTTP.
http::Response error_response(const ApiError& error);

// The HTTP layer's own refusals: a plain-text reason, no JSON.
http::Response plain_text_response(unsigned status, std::string_view reason);

// The headers every answer of the management listener carries, set in their fixed order and replacing
// what a handler set; strict-transport-security only while TLS is served.
void set_security_headers(http::Response& response, bool tls);

}  // namespace sarovel::api
