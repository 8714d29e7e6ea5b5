#include "api/guard.hpp"

#include <utility>

#include "api/response.hpp"
#include "core/text.hpp"

namespace sarovel::api {

bool is_visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name) {
  const std::string* value = headers.find(name);
  if (value == nullptr || !is_visible_ascii(*value)) return std::nullopt;
  return std::string_view(*value);
}

namespace {

std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

const ApiError AMBIGUOUS_HEADERS{400, "Ambiguous request headers"};
const ApiError UNEXPECTED_HOST{421, "Unexpected management host"};
const ApiError ORIGIN_NOT_ALLOWED{403, "Origin not allowed"};
const ApiError PEER_UNAVAILABLE{500, "Peer address unavailable"};
const ApiError AUTH_UNAVAILABLE{500, "Authentication unavailable"};
const ApiError REQUEST_LIMIT_REACHED{429, "Request limit reached"};
const ApiError LOGIN_ORIGIN_REQUIRED{403, "Login requires the management origin"};
const ApiError AUTHENTICATION_REQUIRED{401, "Authentication required"};
const ApiError SESSION_VERIFICATION_FAILED{403, "Session request verification failed"};
const ApiError MANAGER_BUSY{429, "Manager is busy; retry shortly"};

// Steps 1 to 8: the checks made before a permit is taken. None when the request may go on; `authenticated`
// tells whether it passed with the bearer token or a session.
std::optional<ApiError> check_request(const ApiState& state, const ListenerIdentity& identity,
                                      const http::Request& request, bool& authenticated) {
  const http::Headers& headers = request.headers;
  for (const std::string_view name : {"host", "origin", "authorization", "x-csrf-token"}) {
    if (headers.count(name) > 1) return AMBIGUOUS_HEADERS;
  }

  // A request in absolute form names its host in the target, and that is the host it is for.
  std::optional<std::string_view> host = http::absolute_form_authority(request.target);
  if (host) {
    if (!is_visible_ascii(*host)) host.reset();
  } else {
    host = visible_header(headers, "host");
  }
  if (!host || *host != identity.expected_host) return UNEXPECTED_HOST;

  const auto origin = visible_header(headers, "origin");
  if (origin && *origin != identity.expected_origin) return ORIGIN_NOT_ALLOWED;

  if (!request.peer) return PEER_UNAVAILABLE;

  auto auth = state.auth->lock();
  if (!auth) return AUTH_UNAVAILABLE;

  if (!check_rate_limit((*auth)->request_counts, request.peer->ip, REQUEST_LIMIT))
    return REQUEST_LIMIT_REACHED;

  const std::string_view path = request.path;
  if (path == LOGIN_PATH && request.method == "POST") {
    if (!origin || *origin != identity.expected_origin) return LOGIN_ORIGIN_REQUIRED;
    return std::nullopt;
  }
  if (!path.starts_with(PROTECTED_PREFIX)) return std::nullopt;

  if (const std::string* authorization = headers.find("authorization")) {
    std::string_view token;
    if (is_visible_ascii(*authorization) && std::string_view(*authorization).starts_with(BEARER_PREFIX)) {
      token = std::string_view(*authorization).substr(BEARER_PREFIX.size());
    }
    if (!verify_admin_token((*auth)->token_hash, token)) return AUTHENTICATION_REQUIRED;
    authenticated = true;
    return std::nullopt;
  }

  const auto cookie = read_session_cookie(headers);
  if (!cookie) return AUTHENTICATION_REQUIRED;
  const auto csrf = lookup_session((*auth)->sessions, *cookie);
  if (!csrf) return AUTHENTICATION_REQUIRED;
  if (request.method != "GET" && request.method != "HEAD") {
    const std::string_view presented = visible_header(headers, CSRF_HEADER).value_or(std::string_view());
    const bool origin_ok = origin && *origin == identity.expected_origin;
    if (!origin_ok || !constant_time_eq(presented, *csrf)) return SESSION_VERIFICATION_FAILED;
  }
  authenticated = true;
  return std::nullopt;
}

}  // namespace

std::optional<http::Response> body_read_refusal(http::BodyResult::Status status) {
  static constexpr std::string_view BUFFER_FAILED = "Failed to buffer the request body: ";
  switch (status) {
    case http::BodyResult::Status::ok:
      return std::nullopt;
    case http::BodyResult::Status::too_large:
      return plain_text_response(413, std::string(BUFFER_FAILED) + "length limit exceeded");
    case http::BodyResult::Status::failed:
      break;
  }
  return plain_text_response(400, std::string(BUFFER_FAILED) + "the body could not be read");
}

std::optional<std::string_view> next_session_cookie(std::vector<std::string_view>::const_iterator& piece,
                                                    std::vector<std::string_view>::const_iterator end) {
  while (piece != end) {
    const std::string_view trimmed = trim_blanks(*piece++);
    if (trimmed.starts_with(SESSION_COOKIE_PREFIX)) return trimmed.substr(SESSION_COOKIE_PREFIX.size());
  }
  return std::nullopt;
}

std::optional<std::string> read_session_cookie(const http::Headers& headers) {
  const auto cookie = visible_header(headers, "cookie");
  if (!cookie) return std::nullopt;
  const std::vector<std::string_view> pieces = split_pieces(*cookie);
  auto piece = pieces.cbegin();
  const auto first = next_session_cookie(piece, pieces.cend());
  if (!first || next_session_cookie(piece, pieces.cend())) return std::nullopt;
  return std::string(*first);
}

boost::asio::awaitable<http::Response> guard_request(const ApiState& state, const ListenerIdentity& identity,
                                                     http::Request& request, bool reads_body,
                                                     const InnerService& inner) {
  http::Response response;
  std::optional<ApiError> refusal;
  bool authenticated = false;
  try {
    refusal = check_request(state, identity, request, authenticated);
  } catch (...) {
    // Only an allocation failure lands here; the lock it held is poisoned from now on.
    refusal = AUTH_UNAVAILABLE;
  }
  // The administrator's address: a full listener keeps a reserved place for its next connection. A note
  // that cannot be made (no memory) costs only that place.
  if (authenticated && state.proven) {
    try {
      state.proven->note(request.peer->ip);
    } catch (...) {
    }
  }
  // A body that its route reads arrives before the request competes for a permit: a client trickling it holds
  // only its own connection, and the body time limit ends it. Any other body is never waited for.
  http::BodyResult::Status body = http::BodyResult::Status::ok;
  if (!refusal && reads_body) body = co_await request.buffer_body(REQUEST_BODY_LIMIT);
  if (refusal) {
    response = api::error_response(*refusal);
  } else if (body == http::BodyResult::Status::failed) {
    response = *body_read_refusal(body);
  } else if (!state.in_flight->try_acquire()) {
    response = api::error_response(MANAGER_BUSY);
  } else {
    // The permit goes back as soon as the inner response exists, also when the handler is abandoned because
    // its connection closed (the coroutine frame is destroyed and this guard with it).
    struct Permit {
      InFlight* semaphore;
      ~Permit() { semaphore->release(); }
    } permit{state.in_flight.get()};
    response = co_await inner(request);
  }
  set_security_headers(response, identity.tls);
  co_return response;
}

}  // namespace sarovel::api
