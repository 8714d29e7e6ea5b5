// A chunked body's framing as the listener and the HTTP client read it: a request or an answer head, then
// the fuzzer's bytes as its chunked body, put through the parser and the framing limits in pieces of the
// size the input chooses, as reads of that size would bring them. The framing must refuse before the
// connection's buffer would need more than its bound.
//
// The first byte: the piece size (1 to 64) and whether a request or an answer is read; the second: the
// limits (small, so that short inputs reach them).
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "http/framing.hpp"

namespace {

namespace bhttp = boost::beast::http;
using sarovel::http::ChunkedFraming;
using sarovel::http::FramingLimits;

template <bool IsRequest>
void read_chunked(const FramingLimits& limits, std::size_t piece, const std::string& message) {
  bhttp::parser<IsRequest, bhttp::string_body> parser;
  parser.body_limit(1024 * 1024);
  ChunkedFraming framing(limits);
  framing.attach(parser);
  // What the connection's buffer holds: the head (well under 256 bytes here) and what the framing leaves.
  const std::size_t bound = std::max<std::size_t>(256, limits.pending_bound());
  std::string buffer;
  std::size_t at = 0;
  for (;;) {
    if (!buffer.empty()) {
      // A block of its own, so that the sanitizer sees a read past what the parser was given.
      auto block = std::make_unique<char[]>(buffer.size());
      std::memcpy(block.get(), buffer.data(), buffer.size());
      boost::system::error_code ec;
      buffer.erase(0, framing.put(parser, boost::asio::const_buffer(block.get(), buffer.size()), ec));
      if ((ec && ec != bhttp::error::need_more) || parser.is_done()) return;
    }
    if (at == message.size()) return;
    if (buffer.size() >= bound) std::abort();  // the framing let the buffer fill
    const std::size_t n = std::min({piece, message.size() - at, bound - buffer.size()});
    buffer.append(message, at, n);
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  FramingLimits limits;
  limits.chunk_line = 64 + data[1] % 64;
  limits.chunk_extension = 16 + data[1] % 32;
  limits.trailer_field = 64 + data[1] % 48;
  limits.trailer_section = 128 + data[1] % 128;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  if (data[0] & 0x80) {
    read_chunked<false>(limits, piece, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
  } else {
    read_chunked<true>(limits, piece, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
  }
  return 0;
}
