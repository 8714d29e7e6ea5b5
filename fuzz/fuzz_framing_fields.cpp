// The framing fields of a message head, as the listener and the HTTP client decide them: the fuzzer's bytes
// as Transfer-Encoding and Content-Length values of a request or an answer head, parsed by Beast and read by
// the fields' grammar. Whatever the fields' reading frames (no body, a length, chunked) must be what the
// parser frames, before framing_of holds the two against each other: a difference would be a form that
// one reading accepts and the other takes otherwise.
//
// The first byte: a request or an answer, HTTP/1.0 or 1.1, and which field each value goes to; the rest:
// the values, separated by NUL bytes (at most 8).
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/framing.hpp"

namespace {

namespace bhttp = boost::beast::http;
using sarovel::http::BodyFraming;
using sarovel::http::FramingFields;

// Whether `framing`, when it frames a body, frames it as the parser does.
template <typename Parser>
bool frames_as_parser(const BodyFraming& framing, const Parser& parser) {
  const auto announced = parser.content_length();
  switch (framing.kind) {
    case BodyFraming::Kind::none:
      return !parser.chunked() && !announced;
    case BodyFraming::Kind::length:
      return !parser.chunked() && announced && *announced == framing.length;
    case BodyFraming::Kind::chunked:
      return parser.chunked() && !announced;
    case BodyFraming::Kind::unsupported:
    case BodyFraming::Kind::malformed:
      return true;
  }
  return false;
}

template <bool IsRequest>
void decide(std::uint8_t flags, std::string_view values) {
  const bool http10 = flags & 0x02;
  std::string head = IsRequest ? std::string("POST / HTTP/1.") + (http10 ? "0" : "1") + "\r\nHost: h\r\n"
                               : std::string("HTTP/1.") + (http10 ? "0" : "1") + " 200 OK\r\n";
  FramingFields fields;
  for (int i = 0; i < 8 && !values.empty(); ++i) {
    const std::size_t end = values.find('\0');
    const std::string_view value = values.substr(0, end);
    // A line break in a value would give the parser other fields than the ones read here.
    if (value.find_first_of("\r\n") != std::string_view::npos) return;
    values = end == std::string_view::npos ? std::string_view() : values.substr(end + 1);
    const bool length = (flags >> (i % 6 + 2)) & 1;
    head += length ? "Content-Length: " : "Transfer-Encoding: ";
    head += value;
    head += "\r\n";
    // What the parser stores is the value without the blanks around it.
    std::string_view stored = value;
    while (!stored.empty() && (stored.front() == ' ' || stored.front() == '\t')) stored.remove_prefix(1);
    while (!stored.empty() && (stored.back() == ' ' || stored.back() == '\t')) stored.remove_suffix(1);
    if (length) {
      fields.content_length(stored);
    } else {
      fields.transfer_encoding(stored);
    }
  }
  head += "\r\n";
  bhttp::parser<IsRequest, bhttp::empty_body> parser;
  parser.eager(false);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  // A head the parser refuses is refused whatever its fields say.
  if (ec || !parser.is_header_done()) return;
  if (!frames_as_parser(fields.result(http10 ? 10 : 11), parser)) std::abort();
  // The decision on the parsed head never frames a body otherwise than the parser.
  if (!frames_as_parser(sarovel::http::framing_of(parser), parser)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view values(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x01) {
    decide<false>(data[0], values);
  } else {
    decide<true>(data[0], values);
  }
  return 0;
}
