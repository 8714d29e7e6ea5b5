#pragma once

#include "http/message.hpp"

namespace sarovel::api {

// Fixed answers: none reads the request, none fails, none sets a header but the content type (the guard adds
// the rest, among them cache-control "no-store"). The console files and the API description answer their
// embedded bytes as Response::static_body, never a copy.
http::Response health();
http::Response index_html();
http::Response app_js();
http::Response app_css();
http::Response openapi_json();
// The fallback for every path without a route.
http::Response not_found();

}  // namespace sarovel::api
