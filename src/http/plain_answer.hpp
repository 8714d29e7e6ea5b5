#pragma once

// The answers that the server makes by itself, whatever the protocol: plain text with the listener's
// extra header fields.

#include <string_view>

#include "http/message.hpp"

namespace sarovel::http {

inline Response plain_answer(unsigned status, std::string_view text, const Headers& extra) {
  Response res;
  res.status = status;
  res.headers = extra;
  res.headers.set("content-type", "text/plain; charset=utf-8");
  res.body = text;
  return res;
}

}  // namespace sarovel::http
