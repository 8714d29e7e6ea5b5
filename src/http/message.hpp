#pragma once

// The one request and response representation that the management listener hands to the router,
// the request guard and the handlers, whatever protocol carried the request.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarovel::http {

struct Header {
  std::string name;   // as the client spelled it
  std::string value;  // without surrounding white space
};

// Header fields in arrival order; repeated names are kept so that a caller can refuse ambiguous ones.
// Name lookups ignore ASCII case.
class Headers {
 public:
  void add(std::string_view name, std::string_view value);
  // Replaces every field of this name by one field with `value`, at the place of the first one (or at
  // the end when there was none).
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // The value of the first field of this name.
  const std::string* find(std::string_view name) const;
  std::size_t count(std::string_view name) const;

  const std::vector<Header>& fields() const noexcept { return fields_; }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  void clear() noexcept { fields_.clear(); }
  void reserve(std::size_t n) { fields_.reserve(n); }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }

 private:
  std::vector<Header> fields_;
};

bool iequals(std::string_view a, std::string_view b) noexcept;

// The peer's socket address as the listener saw it.
struct PeerAddress {
  std::string ip;  // "127.0.0.1", "::1": an IPv4 and an IPv6 peer never share a text
  std::uint16_t port = 0;
};

// What reading a request body gave.
struct BodyResult {
  enum class Status {
    ok,         // `body` holds the whole body
    too_large,  // the body is longer than the limit; nothing more will be read
    failed,     // the body could not be read (malformed framing, time-out, closed connection)
  };
  Status status = Status::ok;
  std::string body;
};

// Reads the body of the request it belongs to. Implemented by each protocol's connection.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual boost::asio::awaitable<BodyResult> read(std::size_t limit) = 0;
};

struct Request {
  std::string method;  // as sent, case kept ("GET", "POST", ...)
  std::string target;  // the raw request target
  // The raw path: computed once from the target and used by everything that looks at paths. Never
  // percent-decoded, dot segments are not removed and "//" is not merged; an absolute-form target
  // ("http://host/p?q") gives its path ("/p", or "/" when it has none); a target of another form
  // ("*", an authority) gives the empty text.
  std::string path;
  std::string query;  // the text after the first '?', without it; empty when there is none
  Headers headers;
  std::optional<PeerAddress> peer;
  bool tls = false;
  unsigned version = 11;  // 11 for HTTP/1.1, 10 for HTTP/1.0, 20 for HTTP/2

  // Reads the body, at most `limit` bytes; a body announced or found to be longer is refused as
  // too_large without being read past the limit (the connection is then closed after the answer).
  // The body can be read once; a request that is answered without reading it gets its body skipped
  // or its connection closed by the server. Without a reader (a request built by hand) the body is
  // `preset_body`.
  boost::asio::awaitable<BodyResult> read_body(std::size_t limit);

  // Reads the body now, at most `limit` bytes, and keeps the result for a later read_body. The request
  // guard reads the body of a route that takes one this way before the request may take one of the
  // in-flight permits, so a client that trickles its body holds a connection but never a permit. Gives
  // how the read went; a later read_body with a smaller limit still refuses a longer body as too_large.
  boost::asio::awaitable<BodyResult::Status> buffer_body(std::size_t limit);

  BodyReader* body_reader = nullptr;
  std::string preset_body;
  std::optional<BodyResult> buffered_body;
};

struct Response {
  unsigned status = 200;
  // Content-Length, Transfer-Encoding and Connection are the server's: values set here are ignored.
  Headers headers;
  std::string body;
  // Bytes that outlive every connection (the files embedded in the program), sent in place of `body`
  // without a copy per answer, however many answers wait on their clients. Empty for every other answer.
  std::string_view static_body;

  // What the answer carries: `static_body` when it is set, else `body`.
  std::string_view content() const noexcept {
    return static_body.empty() ? std::string_view(body) : static_body;
  }
};

// The path of a request target as described at Request::path.
std::string raw_path_of(std::string_view target);
// The query of a request target as described at Request::query.
std::string raw_query_of(std::string_view target);
// The authority of an absolute-form target ("http://host:port/p" gives "host:port"); none for a target
// of another form. A request in absolute form names its host here, and the Host field is then ignored.
std::optional<std::string_view> absolute_form_authority(std::string_view target);

}  // namespace sarovel::http
