#pragma once

// How an HTTP/1.1 message's body is delimited, decided once from its head's fields for the listener and the
// client alike (`framing_of`), and what that framing may make a reader keep.
//
// A chunked body's framing is read whole before the parser moves past it: a chunk-size line until its CRLF,
// the last chunk's trailer section until the empty line that ends it. A peer that never ends them would
// have a reader keep every byte it sends, so the listener's body reads and the HTTP client's answers both
// read through `read_body_some`, which holds what waits in the connection's buffer to these limits before
// the buffer grows.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string_type.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace sarovel::http {

// How a message's body is delimited.
struct BodyFraming {
  enum class Kind {
    none,         // neither field: a request has no body; an answer's body runs to the end of the connection
    length,       // Content-Length: `length` bytes
    chunked,      // Transfer-Encoding: chunked, alone
    unsupported,  // well-formed codings before a final chunked, which nothing here decodes
    malformed,    // framing that two readers could take two ways: the message cannot be trusted
  };
  Kind kind = Kind::none;
  std::uint64_t length = 0;
  // Why the framing is unsupported or malformed, for messages ("a Transfer-Encoding together with a
  // Content-Length"); empty otherwise.
  std::string_view reason;
};

// Reads a message head's framing fields by their grammar, in the order they come. Every Transfer-Encoding
// field is one part of a single list of codings (`#transfer-coding`, where `transfer-coding = token *( OWS
// ";" OWS token BWS "=" BWS ( token / quoted-string ) )` and empty list elements are allowed); every
// Content-Length field is a list of decimal values, all the same.
class FramingFields {
 public:
  void transfer_encoding(std::string_view value) noexcept;
  void content_length(std::string_view value) noexcept;
  // The framing of a message of this HTTP version (10 for HTTP/1.0, 11 for HTTP/1.1) with the fields given
  // so far.
  BodyFraming result(unsigned version) const noexcept;

 private:
  std::string_view fault_;  // the first malformed field's reason
  bool has_transfer_encoding_ = false;
  std::size_t codings_ = 0;
  bool chunked_before_last_ = false;
  bool last_is_chunked_ = false;
  bool last_has_parameters_ = false;
  bool has_length_ = false;
  std::uint64_t length_ = 0;
};

// The framing of a parsed head: its fields read by FramingFields, held against the parser's own reading. A
// parser that would frame the body otherwise than the fields say (it reads the coding list only up to the
// first element that is not a bare coding name) makes the framing malformed, so that the body is only ever
// read as the decision says.
template <typename Parser>
BodyFraming framing_of(const Parser& parser) {
  namespace bhttp = boost::beast::http;
  const auto& head = parser.get();
  FramingFields fields;
  // The parser's own names for the fields, so that both read the same ones.
  for (const auto& field : head) {
    const std::string_view value(field.value().data(), field.value().size());
    if (field.name() == bhttp::field::transfer_encoding) {
      fields.transfer_encoding(value);
    } else if (field.name() == bhttp::field::content_length) {
      fields.content_length(value);
    }
  }
  BodyFraming framing = fields.result(head.version());
  const auto length = parser.content_length();
  bool agrees = true;
  switch (framing.kind) {
    case BodyFraming::Kind::none:
      agrees = !parser.chunked() && !length;
      break;
    case BodyFraming::Kind::length:
      agrees = !parser.chunked() && length && *length == framing.length;
      break;
    case BodyFraming::Kind::chunked:
      agrees = parser.chunked() && !length;
      break;
    case BodyFraming::Kind::unsupported:
    case BodyFraming::Kind::malformed:
      break;
  }
  if (!agrees) {
    framing = BodyFraming{BodyFraming::Kind::malformed, 0, "the parser frames the body otherwise"};
  }
  return framing;
}

struct FramingLimits {
  // A chunk-size line: the size, its extensions and the CRLF.
  std::size_t chunk_line = 4 * 1024;
  // One extension of a chunk-size line, its name and value (without the ';' and the blanks around it).
  std::size_t chunk_extension = 1024;
  // One field line of the trailer section, with its CRLF.
  std::size_t trailer_field = 4 * 1024;
  // The trailer section: its field lines and the empty line that ends it.
  std::size_t trailer_section = 8 * 1024;

  // The most that waits unparsed while the parser reads a chunked body's framing: the CRLF that ends the
  // previous chunk's data, the last chunk's line and its trailer section.
  std::size_t pending_bound() const noexcept { return 2 + chunk_line + trailer_section; }
};

enum class FramingError {
  chunk_line_too_long = 1,
  chunk_extension_too_long,
  trailer_field_too_long,
  trailer_section_too_large,
  // A line of the framing that a LF alone ends, or that holds one: a reader that takes a LF for a line's
  // end would frame the rest otherwise.
  bare_line_feed,
  // A trailer field line that begins with white space (obsolete line folding), refused as in the head.
  folded_trailer_field,
};

const boost::system::error_category& framing_category() noexcept;
boost::system::error_code make_error_code(FramingError e) noexcept;

}  // namespace sarovel::http

template <>
struct boost::system::is_error_code_enum<sarovel::http::FramingError> : std::true_type {};

namespace sarovel::http {

// "the chunk-size line is longer than 4096 bytes", for a framing error and the limits it broke; the error's
// own message otherwise.
std::string framing_error_text(const boost::system::error_code& ec, const FramingLimits& limits);

// Where `text`, a message head or what has come of it, has a LF without a CR before it; npos when nowhere.
// The parser ends lines at CRLF only, so a head gathered until its empty line would wait on such a line
// for a CRLF that need never come, while a reader that ends lines at a LF reads it at once.
std::size_t find_bare_line_feed(std::string_view text) noexcept;

// The extensions of one chunk-size line, as the parser hands them over (";name=value;name2"): the error
// when one of them is longer than `limit`.
boost::system::error_code check_chunk_extensions(std::string_view extensions, std::size_t limit) noexcept;

// What a chunked body's parser leaves unparsed when it asks for more: the rest of a chunk-size line, or the
// last chunk's line and its trailer section, complete or not (`pending` may open with the CRLF that ends the
// previous chunk's data). The error as soon as a limit is passed, or must be passed however the framing
// ends. Bytes beyond a complete trailer section are not looked at.
boost::system::error_code check_chunked_framing(std::string_view pending,
                                                const FramingLimits& limits) noexcept;

// Puts a chunked body's framing through the limits as the parser reads it. Registered with the parser
// before its head is parsed (`attach`); every put of the parser goes through `put`, so that a line that
// arrives whole, which the parser takes in one step, is measured as well as one that waits for more.
class ChunkedFraming {
 public:
  explicit ChunkedFraming(const FramingLimits& limits) noexcept : limits_(limits) {}
  ChunkedFraming(const ChunkedFraming&) = delete;
  ChunkedFraming& operator=(const ChunkedFraming&) = delete;

  const FramingLimits& limits() const noexcept { return limits_; }

  template <typename Parser>
  void attach(Parser& parser) {
    parser.on_chunk_header(*this);
  }

  // parser.put(input, ec), with the framing checked: a complete chunk-size line as the parser reads it, and
  // what the parser leaves when it asks for more.
  template <typename Parser>
  std::size_t put(Parser& parser, boost::asio::const_buffer input, boost::system::error_code& ec) {
    if (parser.is_header_done() && parser.chunked() && holds_bare_last_chunk(input)) {
      // The parser, once it has waited on a last chunk "0\r\n", takes that chunk again only with at least
      // two bytes after it (it asserts so); one byte cannot end the body anyway.
      ec = boost::beast::http::error::need_more;
      return 0;
    }
    begin_ = static_cast<const char*>(input.data());
    end_ = begin_ + input.size();
    const std::size_t used = parser.put(input, ec);
    begin_ = end_ = nullptr;
    if (ec == boost::beast::http::error::need_more && parser.is_header_done() && parser.chunked()) {
      const std::string_view rest(static_cast<const char*>(input.data()) + used, input.size() - used);
      if (auto framing = check_chunked_framing(rest, limits_)) ec = framing;
    }
    return used;
  }

  // Whether `input` is a last chunk "0\r\n" and one byte more.
  static bool holds_bare_last_chunk(boost::asio::const_buffer input) noexcept {
    return input.size() == 4 && std::string_view(static_cast<const char*>(input.data()), 3) == "0\r\n";
  }

  // The parser's call for each complete chunk-size line (the last one once its trailer section is in).
  void operator()(std::uint64_t size, boost::beast::string_view extensions, boost::system::error_code& ec);

 private:
  FramingLimits limits_;
  // The input of the put under way: the line that the parser hands over lies within it.
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
};

// One step of reading a message body through `parser`, as Beast's http::async_read_some takes it (parse what
// the buffer holds; read while the parser asks for more), except that what waits in `buffer` is held to the
// framing limits before another read: `buffer`'s max_size() is the most it ever holds, and must be at least
// framing.limits().pending_bound(). Completes with need_buffer when the body buffer is full, with no error
// when the parser made progress, and with a FramingError, a read error or the parser's own error otherwise;
// the end of the stream completes a body that the end delimits, and is end_of_stream or partial_message
// otherwise.
template <typename Stream, typename Parser>
boost::asio::awaitable<boost::system::error_code> read_body_some(Stream& stream,
                                                                 boost::beast::flat_buffer& buffer,
                                                                 Parser& parser, ChunkedFraming& framing) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  static constexpr std::size_t READ_SIZE = 16 * 1024;
  for (;;) {
    boost::system::error_code ec;
    if (buffer.size() > 0) {
      buffer.consume(framing.put(parser, buffer.data(), ec));
      if (ec != bhttp::error::need_more) co_return ec;
    }
    const std::size_t room = buffer.max_size() - buffer.size();
    // The framing checks stop a peer well before this; the buffer's own bound holds regardless.
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(std::min(room, READ_SIZE)),
                                                        asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (read_ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;
    }
    if (read_ec) co_return read_ec;
  }
}

}  // namespace sarovel::http
