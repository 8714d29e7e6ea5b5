#include "http/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "http/plain_answer.hpp"
#include "http/server.hpp"

namespace sarovel::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class Http2AnswerLedger {
 public:
  // One connection's share. `waiting_since` is when the connection last made progress with what it keeps
  // for its client (the write took a frame of an answer, or a request body byte arrived), or began to wait
  // on its client (an answer submitted, a request body begun); NOT_WAITING while it has no answer whose
  // stream is still open and no unfinished request body (its streams may still be in their handlers). A
  // body that does not grow thus waits like an answer that does not move. Written by the connection
  // without the lock, read when room is made.
  struct Account {
    static constexpr Clock::rep NOT_WAITING = std::numeric_limits<Clock::rep>::max();
    std::function<void()> close;  // ends the connection, from any thread
    std::atomic<Clock::rep> waiting_since{NOT_WAITING};
    std::size_t bytes = 0;  // under the ledger's lock
    bool listed = false;
    std::list<Account*>::iterator position;
  };

  void add(Account& account, std::size_t n) {
    std::lock_guard lock(mutex_);
    if (!account.listed) {
      account.position = accounts_.insert(accounts_.end(), &account);
      account.listed = true;
    }
    account.bytes += n;
    total_ += n;
  }

  void remove(Account& account, std::size_t n) {
    std::lock_guard lock(mutex_);
    if (!account.listed) return;  // closed to make room: its bytes are already off the total
    n = std::min(n, account.bytes);
    account.bytes -= n;
    total_ -= n;
    if (account.bytes == 0) unlist(account);
  }

  // The connection has ended: nothing of it is kept any more.
  void close(Account& account) {
    std::lock_guard lock(mutex_);
    if (!account.listed) return;
    total_ -= account.bytes;
    account.bytes = 0;
    unlist(account);
  }

  // Whether `self` may take another stream with the total at `limit`. Over it, the connections whose
  // answers have waited longest on their clients are closed (their bytes leave the total at once) until
  // the total is below the limit again; when `self` is the one that has waited longest, or no connection
  // waits on its client, nothing is closed and the answer is no.
  bool make_room(Account& self, std::size_t limit) {
    std::vector<std::function<void()>> closing;
    bool room = false;
    {
      std::lock_guard lock(mutex_);
      while (total_ >= limit) {
        Account* oldest = nullptr;
        Clock::rep oldest_since = Account::NOT_WAITING;
        for (Account* account : accounts_) {
          const Clock::rep since = account->waiting_since.load(std::memory_order_relaxed);
          if (since < oldest_since) {
            oldest = account;
            oldest_since = since;
          }
        }
        if (oldest == nullptr || oldest == &self) break;
        total_ -= oldest->bytes;
        oldest->bytes = 0;
        unlist(*oldest);
        closing.push_back(oldest->close);
      }
      room = total_ < limit;
    }
    for (const auto& close : closing) close();
    return room;
  }

 private:
  void unlist(Account& account) {
    accounts_.erase(account.position);
    account.listed = false;
  }

  std::mutex mutex_;
  std::size_t total_ = 0;
  std::list<Account*> accounts_;  // the connections that keep anything
};

std::shared_ptr<Http2AnswerLedger> make_http2_answer_ledger() {
  return std::make_shared<Http2AnswerLedger>();
}

namespace {

constexpr std::size_t READ_CHUNK = 16 * 1024;
constexpr std::size_t WRITE_CHUNK = 64 * 1024;
// Frames the engine may hold for the client beyond what the write is taking: whatever the client's own
// frames make the server say (refusals and resets, SETTINGS and PING acknowledgements, window updates,
// answers' heads). Past it the session reads nothing more until the write moves, so that a client that
// sends and never reads meets the write time limit instead of growing the queue.
constexpr std::size_t MAX_QUEUED_FRAMES = 128;
// What is read goes to the engine in slices of this size, the queue checked between them: a frame is at
// least 9 bytes and makes at most two frames in answer, so a slice adds at most 228 to the queue.
constexpr std::size_t FEED_SLICE = 1024;
// A header block that decodes to this many times the header list limit is not an honest request
// that is a little too large: it is a compression bomb, and the connection ends.
constexpr std::uint32_t HEADER_BOMB_FACTOR = 4;
// Field overhead of the header list size, as the protocol counts it.
constexpr std::size_t FIELD_OVERHEAD = 32;

class TokenBucket {
 public:
  TokenBucket(std::uint32_t burst, std::uint32_t per_second)
      : burst_(burst), per_second_(per_second), tokens_(burst), last_(Clock::now()) {}

  bool take() {
    auto now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min<double>(burst_, tokens_ + elapsed * per_second_);
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

 private:
  double burst_;
  double per_second_;
  double tokens_;
  Clock::time_point last_;
};

// Header fields of one HTTP/1.1 hop, which an HTTP/2 request must not carry.
bool is_hop_header(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

// Header fields that belong to one HTTP/1.1 hop and have no place in an HTTP/2 answer.
bool is_connection_header(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "proxy-connection") ||
         iequals(name, "transfer-encoding") || iequals(name, "upgrade") || iequals(name, "content-length");
}

bool safe_field_text(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool is_token_char_lower(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A field name the protocol allows: a lower-case token.
bool valid_field_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char_lower);
}

std::optional<std::uint64_t> parse_length(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

class Session;

struct Stream final : BodyReader {
  Stream(asio::any_io_executor executor, Session& session, std::int32_t id)
      : session(session), id(id), signal(executor), began(Clock::now()) {}

  asio::awaitable<BodyResult> read(std::size_t limit) override;

  void wake() { signal.cancel(); }

  Session& session;
  std::int32_t id;
  Request request;
  std::string authority;
  bool has_authority = false;
  std::string scheme;
  std::size_t header_bytes = 0;
  bool header_overflow = false;
  bool malformed = false;     // refused with a stream reset before any handler
  bool regular_seen = false;  // pseudo-header fields must come first
  std::optional<std::uint64_t> content_length;
  std::uint64_t data_received = 0;
  bool headers_done = false;
  bool request_done = false;  // END_STREAM received
  bool closed = false;        // the stream is gone (answered and done, or reset)
  bool body_used = false;
  bool body_overflow = false;
  // The request body as DATA brings it, until a handler takes it or it is dropped (see keep_body).
  std::string body;
  bool body_gone = false;           // taken by the handler, or dropped unread: later DATA is not kept
  bool body_waiting = false;        // begun and not finished, and still kept (Session::bodies_waiting_)
  std::size_t body_counted = 0;     // what `body` counts in `kept` (its buffer's capacity)
  std::size_t body_uncredited = 0;  // DATA bytes whose connection-level credit is not yet returned
  asio::steady_timer signal;
  asio::cancellation_signal cancel;
  bool handler_running = false;
  bool reading_body = false;  // the handler waits in read() for the rest of the body
  // The answer.
  bool answered = false;
  Clock::time_point answered_at;
  // Its body: the connection's own copy, or bytes that outlive every connection.
  std::string answer_owned;
  std::string_view answer_body;
  std::size_t answer_sent = 0;
  bool answer_waiting = false;  // answered, and the stream not yet closed: the answer is not all out
  bool counted = false;         // taken, or answered by the server itself: in the budgets until it closes
  std::size_t kept = 0;         // what the stream counts in the connection's and the server's budgets
  Clock::time_point began;

  // Whether answer bytes are still to be sent (and so may be held back by flow control).
  bool answer_left() const { return answered && answer_sent < answer_body.size(); }
};

class Session final : public Http2Session {
 public:
  Session(asio::any_io_executor executor, Setup setup)
      : executor_(std::move(executor)),
        setup_(std::move(setup)),
        options_(*setup_.options),
        limits_(options_.http2),
        writer_wake_(executor_),
        reader_wake_(executor_),
        watchdog_(executor_),
        done_(executor_),
        resets_(limits_.reset_burst, limits_.resets_per_second),
        control_(limits_.control_burst, limits_.control_per_second),
        quiet_since_(setup_.opened),
        ledger_(setup_.answers ? setup_.answers : make_http2_answer_ledger()) {}

  ~Session() override {
    ledger_->close(account_);
    if (ng_ != nullptr) nghttp2_session_del(ng_);
  }

  asio::awaitable<void> run(Http2Transport& transport, std::string_view received) override;
  void graceful() override;
  void force_close() override;
  void give_way(bool polite) override;

  // Called by a stream's body reader: the time allowed for one body.
  Clock::duration body_timeout() const { return options_.body_timeout; }
  // Called by a stream's body reader when it begins and ends waiting for the client's DATA.
  void reading_body(Stream& stream, bool reading);
  // Called by a stream's body reader when it returns: the body is the handler's now (`body` moved out) or
  // is refused; either way the session keeps no more of it.
  void body_done(Stream& stream);

 private:
  bool start();
  bool feed(const std::uint8_t* data, std::size_t size);
  void fail(std::uint32_t code);
  bool should_end() const;
  void launch_pending();
  asio::awaitable<void> writer();
  asio::awaitable<void> watchdog();
  asio::awaitable<void> serve_stream(std::shared_ptr<Stream> stream);
  void answer(Stream& stream, Response res);
  // The budgets of what waits on clients, answers and request bodies (Http2Limits::answers_per_connection,
  // answers_total).
  bool room_for_stream();
  void keep(Stream& stream, std::size_t bytes);
  void unkeep(Stream& stream, std::size_t bytes);
  void release(Stream& stream);
  // Request bodies. DATA is kept while a handler may still read it and counted in the budgets by the
  // buffer that holds it; its connection-level flow-control credit goes back to the client only once the
  // body leaves (taken by the handler, or dropped), so that what a connection keeps of bodies never
  // passes its receive window. DATA that nobody will read has its credit back at once.
  void keep_body(Stream& stream, const std::uint8_t* data, std::size_t len);
  void credit(std::size_t bytes);
  void drop_body(Stream& stream);
  void settle_body(Stream& stream);
  void body_waits(Stream& stream, bool waiting);
  // The connection's place among those that wait on their clients (Http2AnswerLedger::Account): after
  // `progress` (bytes moved) it waits from now.
  void note_wait(bool progress);
  // An answer is submitted: it waits on the client until its stream closes (its last frame handed to the
  // write); each frame of it that the write takes is progress.
  void answer_ready(Stream& stream);
  void answer_gone(Stream& stream);
  // A request answered or refused keeps none of its fields: an answer keeps only its own head and body.
  static void forget_request(Stream& stream);
  void wake_writer() { writer_wake_.cancel(); }
  void wake_reader() { reader_wake_.cancel(); }
  // Whether the engine holds as many frames for the client as a connection may (MAX_QUEUED_FRAMES).
  bool queue_full() const { return nghttp2_session_get_outbound_queue_size(ng_) >= MAX_QUEUED_FRAMES; }
  // Hands `bytes` to the engine slice by slice, waiting for the write to move whenever the queue is full.
  asio::awaitable<void> take_in(std::string_view bytes);
  void rearm_watchdog() { watchdog_.cancel(); }
  void send_goaway(std::uint32_t code);
  // Ends every open stream and cancels the handlers that still run for them.
  void close_streams();
  Standing standing() const;
  void note_standing();
  // The manager has taken on the whole request of this stream (see give_way).
  void taken(const Stream& stream) { last_taken_ = std::max(last_taken_, stream.id); }
  // The body of a stream whose handler waits for it has ended: false once the listener has chosen the
  // connection to make room, and then the stream is refused as a new one would be (see take_work).
  bool take_body(Stream& stream);
  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // nghttp2 callbacks.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);
  static ssize_t read_answer(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user);

  asio::any_io_executor executor_;
  Setup setup_;
  const ServerOptions& options_;
  const Http2Limits& limits_;
  nghttp2_session* ng_ = nullptr;
  Http2Transport* transport_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> pending_;
  std::size_t handlers_running_ = 0;
  std::size_t reading_bodies_ = 0;  // of those, the ones waiting in read() for the client's DATA
  std::uint32_t oversized_ = 0;
  asio::steady_timer writer_wake_;
  asio::steady_timer reader_wake_;
  asio::steady_timer watchdog_;
  asio::steady_timer done_;
  TokenBucket resets_;
  TokenBucket control_;
  bool closed_ = false;   // the transport is closed or failed
  bool ending_ = false;   // everything is said; the reader stops
  bool goaway_ = false;   // GOAWAY submitted
  bool writer_done_ = false;
  bool watchdog_done_ = false;
  bool writing_ = false;
  bool served_any_ = false;
  bool graceful_early_ = false;  // asked before the session had started
  bool refusing_ = false;        // the listener chose the connection to make room: no new stream is taken
  // What standing_changed was last told; the connection stands as waiting for a head until the
  // session first reports.
  Standing reported_ = Standing::waiting;
  Clock::time_point reported_since_;
  std::int32_t last_taken_ = 0;  // the last stream whose whole request the manager took on
  Clock::time_point write_started_;
  Clock::time_point quiet_since_;
  std::shared_ptr<Http2AnswerLedger> ledger_;
  Http2AnswerLedger::Account account_;
  std::size_t kept_ = 0;             // what this connection's streams count in the budgets
  std::size_t answers_waiting_ = 0;  // answers submitted whose streams are still open
  std::size_t bodies_waiting_ = 0;   // request bodies begun, not finished, and still kept
  std::string out_;
  std::array<std::uint8_t, READ_CHUNK> in_{};
};

asio::awaitable<BodyResult> Stream::read(std::size_t limit) {
  using Status = BodyResult::Status;
  if (body_used) co_return BodyResult{Status::failed, {}};
  body_used = true;
  auto deadline = Clock::now() + session.body_timeout();
  BodyResult result;
  for (;;) {
    // A closed stream hands over no body, also when it ended: a stream refused after the listener chose
    // the connection (take_body) must not reach the handler's action.
    if (closed) {
      result.status = Status::failed;
    } else if (body_overflow || body.size() > limit) {
      result.status = Status::too_large;
    } else if (request_done) {
      result.body = std::move(body);
    } else if (Clock::now() >= deadline) {
      result.status = Status::failed;
    } else {
      // The rest of the body is the client's to send: meanwhile the stream waits on the client.
      if (!reading_body) session.reading_body(*this, true);
      signal.expires_at(deadline);
      auto [ec] = co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      continue;
    }
    if (reading_body) session.reading_body(*this, false);
    session.body_done(*this);
    co_return result;
  }
}

bool Session::take_body(Stream& stream) {
  if (!refusing_ && (!setup_.take_work || setup_.take_work())) return true;
  // The handler waits in read() and has acted on nothing yet: it is not handed the body, gives no answer,
  // and the stream is not counted as taken, so that the GOAWAY tells the client to send it again.
  refusing_ = true;
  stream.closed = true;
  drop_body(stream);
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM);
  stream.wake();
  return false;
}

// ---------------------------------------------------------------------------------------------------------
// Callbacks

int Session::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  auto& self = *static_cast<Session*>(user);
  bool control = false;
  switch (hd->type) {
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PING:
    case NGHTTP2_PRIORITY:
    case NGHTTP2_WINDOW_UPDATE:
    case NGHTTP2_RST_STREAM:
      control = true;
      break;
    case NGHTTP2_DATA:
      // Empty DATA frames that do not end the request carry nothing but cost work.
      control = hd->length == 0 && (hd->flags & NGHTTP2_FLAG_END_STREAM) == 0;
      break;
    case NGHTTP2_HEADERS:
      // A stream opened past the limit is refused without a handler: like a reset, it costs the server a
      // frame in answer and carries no request.
      control =
          self.find(hd->stream_id) == nullptr && self.streams_.size() >= self.limits_.max_concurrent_streams;
      break;
    default:
      break;
  }
  if (control && !self.control_.take()) return NGHTTP2_ERR_CALLBACK_FAILURE;
  if (hd->type == NGHTTP2_RST_STREAM && !self.resets_.take()) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_shared<Stream>(self.executor_, self, frame->hd.stream_id);
  stream->request.peer = self.setup_.peer;
  stream->request.tls = self.setup_.tls;
  stream->request.version = 20;
  stream->request.body_reader = stream.get();
  self.streams_.emplace(frame->hd.stream_id, std::move(stream));
  self.served_any_ = true;
  self.note_standing();
  self.rearm_watchdog();
  return 0;
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                       std::size_t namelen, const std::uint8_t* value_data, std::size_t valuelen, std::uint8_t,
                       void* user) {
  auto& self = *static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  stream->header_bytes += namelen + valuelen + FIELD_OVERHEAD;
  if (stream->header_bytes > std::size_t{self.limits_.max_header_list} * HEADER_BOMB_FACTOR) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (stream->header_bytes > self.limits_.max_header_list) stream->header_overflow = true;
  std::string_view name(reinterpret_cast<const char*>(name_data), namelen);
  std::string_view value(reinterpret_cast<const char*>(value_data), valuelen);
  // The checks of a well-formed request are ours rather than the engine's, so that what HTTP/1.1
  // leaves to the guard (a repeated Host, for one) reaches the guard here too.
  if (!safe_field_text(value)) stream->malformed = true;
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    // Trailer fields are counted against the limit and otherwise ignored.
    if (!name.empty() && name.front() == ':') stream->malformed = true;
    return 0;
  }
  if (stream->header_overflow || stream->malformed) return 0;
  auto& req = stream->request;
  if (!name.empty() && name.front() == ':') {
    std::string* slot = nullptr;
    if (name == ":method") {
      slot = &req.method;
    } else if (name == ":path") {
      slot = &req.target;
    } else if (name == ":authority") {
      slot = &stream->authority;
      if (stream->has_authority) slot = nullptr;
      stream->has_authority = true;
    } else if (name == ":scheme") {
      slot = &stream->scheme;
    }
    if (slot == nullptr || !slot->empty() || stream->regular_seen || value.empty()) {
      stream->malformed = true;
      return 0;
    }
    slot->assign(value);
    return 0;
  }
  stream->regular_seen = true;
  if (!valid_field_name(name) || is_hop_header(name) || (name == "te" && value != "trailers")) {
    stream->malformed = true;
    return 0;
  }
  if (name == "content-length") {
    auto length = parse_length(trim_blanks(value));
    if (!length || (stream->content_length && *stream->content_length != *length)) {
      stream->malformed = true;
      return 0;
    }
    stream->content_length = length;
  }
  req.headers.add(name, trim_blanks(value));
  return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    if (stream->content_length && *stream->content_length != stream->data_received) {
      // A body that is not as long as announced: the request is malformed, and a handler that
      // reads it sees it fail.
      stream->malformed = true;
      nghttp2_submit_rst_stream(self.ng_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_PROTOCOL_ERROR);
      self.drop_body(*stream);
      return 0;
    }
    stream->request_done = true;
    self.body_waits(*stream, false);
    if (stream->handler_running && !self.take_body(*stream)) return 0;
    if (stream->handler_running) self.taken(*stream);
    stream->wake();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    stream->headers_done = true;
    if (!stream->request_done) self.body_waits(*stream, true);
    self.pending_.push_back(self.streams_.at(frame->hd.stream_id));
    self.note_standing();
    self.rearm_watchdog();
  }
  return 0;
}

int Session::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
  auto& self = *static_cast<Session*>(user);
  Stream* stream = self.find(id);
  if (stream != nullptr) stream->data_received += len;
  if (stream == nullptr || stream->body_gone) {
    // Nobody will read it (the stream is answered, refused or reset): the connection's credit goes back
    // at once, the stream's never, so that the stream's window ends what the client may still send on it.
    self.credit(len);
    return 0;
  }
  if (stream->body_overflow || stream->body.size() + len > self.limits_.max_buffered_body) {
    // Too long for any route: nothing more is kept, and the answer will say so.
    stream->body_overflow = true;
    self.credit(len);
    std::string().swap(stream->body);
    self.settle_body(*stream);
  } else {
    self.keep_body(*stream, data, len);
  }
  stream->wake();
  return 0;
}

int Session::on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Session*>(user);
  // The write took an answer's head: the client takes what the connection keeps for it.
  if (frame->hd.type == NGHTTP2_HEADERS) self.note_wait(true);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  Stream* stream = self.find(frame->hd.stream_id);
  // The answer is complete while the client is still sending a request body that nobody will read:
  // stop the upload rather than take it in.
  if (stream != nullptr && !stream->request_done) {
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Session::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto& self = *static_cast<Session*>(user);
  auto it = self.streams_.find(id);
  if (it == self.streams_.end()) return 0;
  auto stream = it->second;
  self.streams_.erase(it);
  stream->closed = true;
  stream->wake();
  self.drop_body(*stream);
  self.release(*stream);
  // A handler still working for a stream that the client gave up is cancelled.
  if (stream->handler_running && !stream->answered) stream->cancel.emit(asio::cancellation_type::terminal);
  if (self.streams_.empty()) self.quiet_since_ = Clock::now();
  self.note_standing();
  self.rearm_watchdog();
  return 0;
}

ssize_t Session::read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  std::size_t n = std::min(length, stream.answer_body.size() - stream.answer_sent);
  std::copy_n(stream.answer_body.data() + stream.answer_sent, n, buf);
  stream.answer_sent += n;
  if (stream.answer_sent == stream.answer_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  // Bytes that move are no waiting: the connection's wait starts again from now.
  static_cast<Session*>(user)->note_wait(true);
  return static_cast<ssize_t>(n);
}

// ---------------------------------------------------------------------------------------------------------
// The session

bool Session::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Closed streams are not kept for the priority tree: they would grow with every request.
  nghttp2_option_set_no_closed_streams(option, 1);
  // The request checks are made in on_header and launch_pending (see there).
  nghttp2_option_set_no_http_messaging(option, 1);
  // Flow-control credit for request bodies goes back as the bodies leave the session (see keep_body).
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_outbound_ack(option, 256);
  nghttp2_option_set_max_settings(option, 32);
  nghttp2_option_set_max_continuations(option, 8);
  nghttp2_option_set_stream_reset_rate_limit(option, limits_.reset_burst, limits_.resets_per_second);
  int rv = nghttp2_session_server_new2(&ng_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    ng_ = nullptr;
    return false;
  }
  std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(limits_.stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.max_header_list},
  }};
  if (nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
  nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, limits_.connection_window);
  return true;
}

bool Session::feed(const std::uint8_t* data, std::size_t size) {
  auto rv = nghttp2_session_mem_recv(ng_, data, size);
  if (rv < 0) {
    fail(rv == NGHTTP2_ERR_CALLBACK_FAILURE || rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM
                                                                          : NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  launch_pending();
  // A stream that reached no handler (refused, reset as malformed) reads no body: what came of it goes.
  for (auto& [id, stream] : streams_) {
    if (stream->headers_done && !stream->handler_running && !stream->body_gone) drop_body(*stream);
  }
  // Frames of the client change where the session stands: a body completed, a window opened.
  note_standing();
  return true;
}

void Session::fail(std::uint32_t code) {
  // The session is finished: say why if it can still be said, then close once that is written.
  if (nghttp2_session_terminate_session(ng_, code) != 0) {
    closed_ = true;
    if (transport_ != nullptr) transport_->close();
  }
  goaway_ = true;
  close_streams();
  note_standing();
  wake_writer();
}

void Session::close_streams() {
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->wake();
    if (stream->handler_running) stream->cancel.emit(asio::cancellation_type::terminal);
  }
  streams_.clear();
  pending_.clear();
}

void Session::reading_body(Stream& stream, bool reading) {
  stream.reading_body = reading;
  if (reading) {
    ++reading_bodies_;
  } else {
    --reading_bodies_;
  }
  note_standing();
}

bool Session::room_for_stream() {
  return kept_ < limits_.answers_per_connection && ledger_->make_room(account_, limits_.answers_total);
}

void Session::keep(Stream& stream, std::size_t bytes) {
  stream.kept += bytes;
  kept_ += bytes;
  ledger_->add(account_, bytes);
}

void Session::unkeep(Stream& stream, std::size_t bytes) {
  bytes = std::min(bytes, stream.kept);
  if (bytes == 0) return;
  stream.kept -= bytes;
  kept_ -= bytes;
  ledger_->remove(account_, bytes);
}

void Session::keep_body(Stream& stream, const std::uint8_t* data, std::size_t len) {
  const std::size_t size = stream.body.size() + len;
  if (size > stream.body.capacity()) {
    // The buffer doubles, so that a body trickled in small frames is not copied at every frame, but never
    // past the longest body kept.
    stream.body.reserve(std::max(size, std::min(2 * stream.body.capacity(), limits_.max_buffered_body)));
  }
  stream.body.append(reinterpret_cast<const char*>(data), len);
  stream.body_uncredited += len;
  note_wait(true);  // a body that grows is not waiting
  const std::size_t counted = stream.body.capacity();
  if (counted <= stream.body_counted) return;
  keep(stream, counted - stream.body_counted);
  stream.body_counted = counted;
  // Past the server's budget, the connections that have waited longest make room; this one has just made
  // progress, so it is not among them unless nothing else waits.
  ledger_->make_room(account_, limits_.answers_total);
}

void Session::credit(std::size_t bytes) {
  if (bytes == 0 || ng_ == nullptr) return;
  nghttp2_session_consume_connection(ng_, bytes);
  wake_writer();
}

void Session::settle_body(Stream& stream) {
  unkeep(stream, stream.body_counted);
  stream.body_counted = 0;
  credit(stream.body_uncredited);
  stream.body_uncredited = 0;
}

void Session::drop_body(Stream& stream) {
  stream.body_gone = true;
  std::string().swap(stream.body);  // nothing when a handler has taken it
  settle_body(stream);
  body_waits(stream, false);
}

void Session::body_done(Stream& stream) { drop_body(stream); }

void Session::body_waits(Stream& stream, bool waiting) {
  if (stream.body_waiting == waiting) return;
  stream.body_waiting = waiting;
  if (waiting) {
    ++bodies_waiting_;
  } else {
    --bodies_waiting_;
  }
  note_wait(false);
}

void Session::note_wait(bool progress) {
  using Account = Http2AnswerLedger::Account;
  if (answers_waiting_ == 0 && bodies_waiting_ == 0) {
    account_.waiting_since.store(Account::NOT_WAITING);
  } else if (progress || account_.waiting_since.load() == Account::NOT_WAITING) {
    account_.waiting_since.store(Clock::now().time_since_epoch().count());
  }
}

void Session::release(Stream& stream) {
  answer_gone(stream);
  if (stream.kept == 0) return;
  kept_ -= stream.kept;
  ledger_->remove(account_, stream.kept);
  stream.kept = 0;
}

void Session::answer_ready(Stream& stream) {
  stream.answer_waiting = true;
  ++answers_waiting_;
  note_wait(false);
}

void Session::answer_gone(Stream& stream) {
  if (!stream.answer_waiting) return;
  stream.answer_waiting = false;
  --answers_waiting_;
  note_wait(false);
}

void Session::forget_request(Stream& stream) {
  stream.request = Request{};
  std::string().swap(stream.authority);
  std::string().swap(stream.scheme);
}

Standing Session::standing() const {
  // A handler at work on a whole request: the manager's own work.
  if (handlers_running_ > reading_bodies_) return Standing::busy;
  if (streams_.empty()) {
    if (handlers_running_ > 0) return Standing::busy;
    // With no stream open, frames on their way (a last answer's, acknowledgements, a GOAWAY) are a
    // write like any other: they keep the place while they move, and wait on the client once stalled.
    return writing_ ? Standing::sending : Standing::idle;
  }
  bool moving = writing_;
  for (const auto& [id, stream] : streams_) {
    if (!stream->headers_done) continue;  // a header block in progress
    if (stream->handler_running) {
      if (stream->reading_body && !stream->request_done) continue;  // a body in progress
      return Standing::busy;
    }
    // An answer that the client's flow control holds back (its stream's window or the connection's
    // at zero) waits on the client; anything else still open is on its way out.
    const bool held = stream->answer_left() && (nghttp2_session_get_stream_remote_window_size(ng_, id) <= 0 ||
                                                nghttp2_session_get_remote_window_size(ng_) <= 0);
    if (!held) moving = true;
  }
  return moving ? Standing::sending : Standing::waiting;
}

void Session::note_standing() {
  if (!setup_.standing_changed) return;
  const Standing now = standing();
  Clock::time_point since = now == reported_ ? reported_since_ : Clock::now();
  // Sending stands since the last write began or ended; the connection counts progress within a write.
  if (now == Standing::sending) since = std::max(since, write_started_);
  if (now == reported_ && since == reported_since_) return;
  reported_ = now;
  reported_since_ = since;
  setup_.standing_changed(now, since);
}

void Session::send_goaway(std::uint32_t code) {
  if (goaway_ || ng_ == nullptr) return;
  goaway_ = true;
  nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), code, nullptr, 0);
  wake_writer();
}

bool Session::should_end() const {
  if (closed_) return true;
  if (nghttp2_session_want_read(ng_) == 0 && nghttp2_session_want_write(ng_) == 0) return true;
  return goaway_ && streams_.empty() && nghttp2_session_want_write(ng_) == 0;
}

void Session::launch_pending() {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& stream : pending) {
    if (stream->closed || closed_) continue;
    const auto& target = stream->request.target;
    bool form_ok = stream->request.method.empty() ? false
                   : target == "*"               ? stream->request.method == "OPTIONS"
                                                 : !target.empty() && target.front() == '/';
    if (!stream->header_overflow && (stream->malformed || !form_ok || stream->scheme.empty())) {
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_PROTOCOL_ERROR);
      forget_request(*stream);
      continue;
    }
    if (stream->header_overflow) {
      answer(*stream, plain_answer(431, "Request header fields too large", options_.error_headers));
      if (++oversized_ > limits_.max_oversized_headers) fail(NGHTTP2_ENHANCE_YOUR_CALM);
      continue;
    }
    // Refused streams were never processed: the client may send them again. Once the listener has chosen
    // the connection to make room, no stream reaches a handler.
    if (refusing_ || (setup_.take_work && !setup_.take_work())) {
      refusing_ = true;
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
      forget_request(*stream);
      continue;
    }
    if (handlers_running_ >= limits_.max_concurrent_streams || !room_for_stream()) {
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
      forget_request(*stream);
      continue;
    }
    stream->counted = true;
    keep(*stream, HTTP2_STREAM_COST + stream->header_bytes);
    auto& req = stream->request;
    req.path = raw_path_of(req.target);
    req.query = raw_query_of(req.target);
    // The authority stands for the Host field, which the guard checks. A Host field sent beside a
    // different authority is kept as a second value, so that the guard sees an ambiguous request.
    if (stream->has_authority) {
      const std::string* host = req.headers.find("host");
      if (host == nullptr) {
        req.headers.add("host", stream->authority);
      } else if (*host != stream->authority || req.headers.count("host") > 1) {
        req.headers.add("host", stream->authority);
      }
    }
    ++handlers_running_;
    stream->handler_running = true;
    if (stream->request_done) taken(*stream);
    asio::co_spawn(executor_, serve_stream(stream),
                   asio::bind_cancellation_slot(
                       stream->cancel.slot(), [self = std::static_pointer_cast<Session>(shared_from_this()),
                                               stream](std::exception_ptr) {
                         stream->handler_running = false;
                         --self->handlers_running_;
                         self->note_standing();
                         self->wake_writer();
                       }));
  }
}

asio::awaitable<void> Session::serve_stream(std::shared_ptr<Stream> stream) {
  Response res;
  try {
    res = co_await (*setup_.handler)(stream->request);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) co_return;
    res = plain_answer(500, "Internal server error", options_.error_headers);
  } catch (...) {
    res = plain_answer(500, "Internal server error", options_.error_headers);
  }
  if (stream->closed || closed_ || ng_ == nullptr) co_return;
  answer(*stream, std::move(res));
  wake_writer();
}

void Session::answer(Stream& stream, Response res) {
  stream.answered = true;
  // A body that the handler did not read is not kept for it, nor what still comes of it.
  drop_body(stream);
  taken(stream);
  stream.answered_at = Clock::now();
  const bool head_only = stream.request.method == "HEAD";
  // From here on the stream keeps its answer, not its request. An answer of the server's own to a stream
  // that reached no handler (a 431) is counted from now on like any other.
  if (stream.counted) {
    unkeep(stream, stream.header_bytes);
  } else {
    stream.counted = true;
    keep(stream, HTTP2_STREAM_COST);
  }
  forget_request(stream);
  bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  std::string status = std::to_string(res.status);
  std::string length = std::to_string(res.content().size());
  std::vector<std::string> names;
  names.reserve(res.headers.size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(res.headers.size() + 2);
  std::size_t head_bytes = 0;  // what the engine keeps of the head until it is written, as a header list
  auto push = [&nva, &head_bytes](std::string_view name, std::string_view value) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
    head_bytes += name.size() + value.size() + FIELD_OVERHEAD;
  };
  push(":status", status);
  for (const auto& h : res.headers) {
    // A field that the protocol forbids or that could not be sent intact is dropped.
    if (h.name.empty() || is_connection_header(h.name) || !safe_field_text(h.name) || !safe_field_text(h.value)) {
      continue;
    }
    names.push_back(ascii_lower(h.name));
  }
  std::size_t next = 0;
  for (const auto& h : res.headers) {
    if (h.name.empty() || is_connection_header(h.name) || !safe_field_text(h.name) || !safe_field_text(h.value)) {
      continue;
    }
    push(names[next++], h.value);
  }
  if (!bodiless) push("content-length", length);
  bool with_body = !bodiless && !head_only && !res.content().empty();
  nghttp2_data_provider provider{};
  if (with_body) {
    if (res.static_body.empty()) {
      stream.answer_owned = std::move(res.body);
      stream.answer_body = stream.answer_owned;
    } else {
      stream.answer_body = res.static_body;
    }
    provider.source.ptr = &stream;
    provider.read_callback = read_answer;
  }
  keep(stream, head_bytes + stream.answer_owned.size());
  answer_ready(stream);
  nghttp2_submit_response(ng_, stream.id, nva.data(), nva.size(), with_body ? &provider : nullptr);
  rearm_watchdog();
  wake_writer();
}

asio::awaitable<void> Session::writer() {
  for (;;) {
    if (closed_) break;
    out_.clear();
    while (out_.size() < WRITE_CHUNK) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) {
        closed_ = true;
        transport_->close();
        break;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (closed_) break;
    if (!out_.empty()) {
      writing_ = true;
      write_started_ = Clock::now();
      note_standing();
      rearm_watchdog();
      boost::system::error_code ec;
      co_await transport_->write(asio::buffer(out_), ec);
      writing_ = false;
      write_started_ = Clock::now();  // the end of a write is progress too
      note_standing();
      rearm_watchdog();
      wake_reader();  // the queue can move again
      if (ec) {
        closed_ = true;
        transport_->close();
        break;
      }
      continue;
    }
    if (should_end()) {
      ending_ = true;
      transport_->cancel();
      break;
    }
    wake_reader();  // everything queued is written
    writer_wake_.expires_at(Clock::time_point::max());
    co_await writer_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Session::watchdog() {
  while (!closed_ && !ending_) {
    auto now = Clock::now();
    auto deadline = Clock::time_point::max();
    bool polite = false;
    if (writing_) deadline = std::min(deadline, write_started_ + options_.write_timeout);
    for (const auto& [id, stream] : streams_) {
      if (!stream->headers_done) deadline = std::min(deadline, stream->began + options_.header_timeout);
      if (stream->answered) deadline = std::min(deadline, stream->answered_at + options_.write_timeout);
    }
    if (streams_.empty() && handlers_running_ == 0 && !goaway_) {
      // Before its first request the connection has the first-byte limit, counted from its opening.
      auto idle = quiet_since_ + (served_any_ ? options_.idle_timeout : options_.first_byte_timeout);
      if (idle < deadline) {
        deadline = idle;
        polite = true;
      }
    }
    if (now >= deadline) {
      if (polite) {
        // An idle connection is told it is over, as a graceful shutdown would.
        send_goaway(NGHTTP2_NO_ERROR);
        continue;
      }
      // A header never finished, an answer the client does not take: the connection is cut.
      closed_ = true;
      transport_->close();
      wake_writer();
      break;
    }
    watchdog_.expires_at(deadline);
    co_await watchdog_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Session::run(Http2Transport& transport, std::string_view received) {
  // Cancellation from the connection is seen through the transport and the flags, never as an
  // exception in the middle of the session's bookkeeping.
  co_await asio::this_coro::throw_if_cancelled(false);
  transport_ = &transport;
  auto self = std::static_pointer_cast<Session>(shared_from_this());
  // Closed from another connection's thread when the server's budget of waiting answers is spent.
  account_.close = [weak = weak_from_this(), executor = executor_] {
    asio::post(executor, [weak] {
      if (auto session = weak.lock()) session->force_close();
    });
  };
  if (!start() && ng_ == nullptr) co_return;
  auto finished = [self](bool& flag) {
    return [self, &flag](std::exception_ptr) {
      flag = true;
      self->done_.cancel();
      self->wake_reader();
    };
  };
  asio::co_spawn(executor_, writer(), finished(writer_done_));
  asio::co_spawn(executor_, watchdog(), finished(watchdog_done_));
  // The bytes that came with the preface are taken in before the connection first reports where it
  // stands, so that a request right behind the preface is seen with it.
  co_await take_in(received);
  note_standing();
  if (graceful_early_) send_goaway(NGHTTP2_NO_ERROR);

  while (!closed_ && !ending_) {
    boost::system::error_code ec;
    std::size_t n = co_await transport.read_some(asio::buffer(in_), ec);
    if (closed_ || ending_) break;
    if (ec) {
      closed_ = true;
      break;
    }
    co_await take_in(std::string_view(reinterpret_cast<const char*>(in_.data()), n));
  }
  bool polite = ending_ && !closed_;
  wake_writer();
  rearm_watchdog();
  while (!writer_done_ || !watchdog_done_) {
    done_.expires_at(Clock::time_point::max());
    co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  close_streams();
  if (polite) {
    co_await transport.finish();
  } else {
    transport.close();
  }
  transport_ = nullptr;
  ledger_->close(account_);
}

asio::awaitable<void> Session::take_in(std::string_view bytes) {
  while (!bytes.empty() && !closed_ && !ending_) {
    if (queue_full()) {
      // The client does not take what it has made the server say: read nothing more until the write
      // moves (or its time limit ends the connection).
      wake_writer();
      reader_wake_.expires_at(Clock::time_point::max());
      co_await reader_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const std::size_t n = std::min(bytes.size(), FEED_SLICE);
    if (!feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), n)) break;
    bytes.remove_prefix(n);
  }
  wake_writer();
}

void Session::graceful() {
  if (ng_ == nullptr) {
    graceful_early_ = true;
    return;
  }
  send_goaway(NGHTTP2_NO_ERROR);
}

void Session::give_way(bool polite) {
  refusing_ = true;
  if (closed_ || ng_ == nullptr) return;
  if (!polite) {
    force_close();
    return;
  }
  // The GOAWAY names the last stream whose whole request a handler had (or that was answered); the streams
  // after it, and those still waiting on the client, end here.
  if (nghttp2_session_terminate_session2(ng_, last_taken_, NGHTTP2_NO_ERROR) != 0) {
    force_close();
    return;
  }
  goaway_ = true;
  close_streams();
  note_standing();
  wake_writer();
  rearm_watchdog();
}

void Session::force_close() {
  if (closed_) return;
  closed_ = true;
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->wake();
    if (stream->handler_running) stream->cancel.emit(asio::cancellation_type::terminal);
  }
  if (transport_ != nullptr) transport_->close();
  wake_writer();
  wake_reader();
  rearm_watchdog();
}

}  // namespace

std::shared_ptr<Http2Session> Http2Session::create(asio::any_io_executor executor, Setup setup) {
  return std::make_shared<Session>(std::move(executor), std::move(setup));
}

}  // namespace sarovel::http
