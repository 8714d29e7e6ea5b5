// A small HTTP/2 client for the black-box tests: one connection with prior knowledge (plain, or TLS
// without ALPN), any number of requests sent exactly as given, the answers printed as one JSON line
// each. Header names are sent in lower case and nothing is added: no Host unless given, no
// authority unless --authority names one.
//
//   sarovel-h2-request --port P [--source IP] [--ca FILE] [--repeat N]
//                      --method M --path T [--authority A] [-H name:value]... [--body-file F] [--next ...]
//
// Output per request: {"status":N,"headers":[[name,value],...],"body_hex":"..."}, or
// {"reset":code} when the server reset the stream. Exit status 0 when every request was answered or
// reset, 1 when the connection failed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One request as parsed from the command line; has_authority and has_body tell "not given" apart
// from "given empty", so an empty --authority still sends an :authority header and an empty
// --body-file still sends content-length 0.
struct RequestSpec {
  std::string method = "GET";
  std::string path = "/";
  std::string authority;
  bool has_authority = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;
};

// The state of one stream, kept in Client::answers under its stream id: the header, data and close
// callbacks fill it, and read_upload takes the body still to send from upload, advancing
// upload_sent.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool done = false;
  std::uint32_t reset = 0;
  bool was_reset = false;
  std::string upload;
  std::size_t upload_sent = 0;
};

// Reached by every nghttp2 callback through the session's user pointer; finished counts the
// streams closed so far, and the main loop stops once it equals the number of submitted requests.
struct Client {
  int fd = -1;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  std::map<int32_t, Answer> answers;
  std::size_t finished = 0;
  bool broken = false;
};

[[noreturn]] void die(const std::string& what) {
  std::cerr << "h2-request: " << what << "\n";
  std::exit(1);
}

// Lowers ASCII letters only, so header names given with -H match the lower-case names HTTP/2
// wants; every other byte passes unchanged.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Two lower-case hex digits per byte, high nibble first: "A\n" gives "410a".
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Loops because send and SSL_write may take less than asked; MSG_NOSIGNAL makes a closed peer an
// error return rather than SIGPIPE. A zero or failed write returns -1 without saying how much went
// out.
ssize_t send_all(Client& c, const std::uint8_t* data, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = c.ssl ? SSL_write(c.ssl, data + done, static_cast<int>(len - done)) : ::send(c.fd, data + done, len - done, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The data source of an upload: copies at most `length` bytes of what remains and sets EOF with
// the last chunk, which ends the stream. A 20000-byte body offered 16384 bytes a call goes out as
// 16384 then 3616 bytes.
ssize_t read_upload(nghttp2_session*, int32_t id, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                    nghttp2_data_source*, void* user) {
  auto& c = *static_cast<Client*>(user);
  auto& a = c.answers[id];
  std::size_t n = std::min(length, a.upload.size() - a.upload_sent);
  std::memcpy(buf, a.upload.data() + a.upload_sent, n);
  a.upload_sent += n;
  if (a.upload_sent == a.upload.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Headers of other frame types such as PUSH_PROMISE are skipped. Every HEADERS frame of a stream
// lands here, so trailers join the same list as the response headers.
int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto& c = *static_cast<Client*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto& a = c.answers[frame->hd.stream_id];
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    // atoi gives 0 for a value that is not a number, which on_close then treats as no answer.
    a.status = std::atoi(v.c_str());
  } else {
    a.headers.emplace_back(n, v);
  }
  return 0;
}

// Body chunks are appended in the order they arrive.
int on_data(nghttp2_session*, std::uint8_t, int32_t id, const std::uint8_t* data, std::size_t len, void* user) {
  auto& c = *static_cast<Client*>(user);
  c.answers[id].body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int on_close(nghttp2_session*, int32_t id, std::uint32_t code, void* user) {
  auto& c = *static_cast<Client*>(user);
  auto& a = c.answers[id];
  // done guards the count, so each stream adds to finished once.
  if (!a.done) {
    a.done = true;
    // An answer followed by a reset of the rest of an upload is an answer.
    if (code != 0 && a.status == 0) {
      a.was_reset = true;
      a.reset = code;
    }
    ++c.finished;
  }
  return 0;
}

}  // namespace

// Options before the first --next describe the first request and each --next starts another;
// --port, --source, --ca and --repeat apply to the whole run wherever they stand.
int main(int argc, char** argv) {
  int port = 0;
  std::string source;
  std::string ca;
  int repeat = 1;
  std::vector<RequestSpec> specs(1);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as this option's value, exiting when the option is the last
    // argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--port") {
      port = std::stoi(value());
    } else if (arg == "--source") {
      source = value();
    } else if (arg == "--ca") {
      ca = value();
    } else if (arg == "--repeat") {
      repeat = std::stoi(value());
    } else if (arg == "--method") {
      specs.back().method = value();
    } else if (arg == "--path") {
      specs.back().path = value();
    } else if (arg == "--authority") {
      specs.back().authority = value();
      specs.back().has_authority = true;
    } else if (arg == "-H") {
      std::string h = value();
      // The colon search starts at index 1, so a pseudo-header such as ":method:GET" splits into
      // ":method" and "GET"; one space after the colon is dropped.
      auto colon = h.find(':', 1);
      if (colon == std::string::npos) die("header without colon: " + h);
      std::string v = h.substr(colon + 1);
      if (!v.empty() && v.front() == ' ') v.erase(0, 1);
      specs.back().headers.emplace_back(lower(h.substr(0, colon)), v);
    } else if (arg == "--body-file") {
      // The file is read whole in binary mode; the body counts as given even when it is empty.
      std::ifstream in(value(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      specs.back().body = ss.str();
      specs.back().has_body = true;
    } else if (arg == "--next") {
      specs.emplace_back();
    } else {
      die("unknown argument " + arg);
    }
  }
  std::vector<RequestSpec> all;
  // --repeat N sends the whole list N times in order on the one connection, e.g. two requests with
  // --repeat 3 give six streams.
  for (int r = 0; r < repeat; ++r) all.insert(all.end(), specs.begin(), specs.end());

  Client c;
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding before connect fixes the local address, which the server then sees as the peer.
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) die("bind source");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL_CTX* ctx = nullptr;
  // TLS only when --ca is given; the certificate must verify against that CA for the name
  // localhost, and no ALPN is offered.
  if (!ca.empty()) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) die("load CA");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    c.ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(c.ssl, "localhost");
    SSL_set1_host(c.ssl, "localhost");
    SSL_set_fd(c.ssl, c.fd);
    if (SSL_connect(c.ssl) != 1) die("TLS handshake");
  }

  nghttp2_session_callbacks* callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  nghttp2_option* option;
  nghttp2_option_new(&option);
  // Requests are sent as the test wrote them, even those that a careful client would not send.
  nghttp2_option_set_no_http_messaging(option, 1);
  nghttp2_session_client_new2(&c.session, callbacks, &c, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  // The client preface and first SETTINGS are queued here and leave with the first mem_send of the
  // loop below.
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);

  std::vector<int32_t> ids;
  for (auto& spec : all) {
    std::vector<nghttp2_nv> nva;
    // push keeps pointers, not copies, so every string it names must still exist at the submit
    // call; that is why length lives in the loop body and the pseudo-header names are static.
    auto push = [&nva](const std::string& n, const std::string& v) {
      nva.push_back({(std::uint8_t*)n.data(), (std::uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string method = ":method", path = ":path", scheme = ":scheme", authority = ":authority";
    const std::string scheme_value = ca.empty() ? "http" : "https";
    push(method, spec.method);
    push(scheme, scheme_value);
    push(path, spec.path);
    if (spec.has_authority) push(authority, spec.authority);
    for (auto& [n, v] : spec.headers) push(n, v);
    std::string length;
    // content-length gives the byte size of the body, 0 for an empty file.
    if (spec.has_body) {
      length = std::to_string(spec.body.size());
      static const std::string cl = "content-length";
      push(cl, length);
    }
    int32_t id;
    // An empty body gets no data provider, so the HEADERS frame itself ends the stream.
    if (spec.has_body && !spec.body.empty()) {
      nghttp2_data_provider provider{};
      provider.read_callback = read_upload;
      id = nghttp2_submit_request(c.session, nullptr, nva.data(), nva.size(), &provider, nullptr);
      // Stored right after submit and before the loop sends anything, so read_upload finds the
      // body when nghttp2 first asks for data.
      if (id > 0) c.answers[id].upload = spec.body;
    } else {
      id = nghttp2_submit_request(c.session, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    }
    if (id < 0) die("submit request");
    ids.push_back(id);
  }

  std::vector<std::uint8_t> buf(64 * 1024);
  // Each pass flushes all that nghttp2 has queued, then blocks on one read; the loop also ends
  // when the session stops wanting to read or the peer closes or fails, and streams left open
  // print as lost.
  while (c.finished < ids.size()) {
    const std::uint8_t* data;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(c.session, &data)) > 0) {
      if (send_all(c, data, static_cast<std::size_t>(n)) < 0) die("send");
    }
    if (n < 0) die("session send");
    if (!nghttp2_session_want_read(c.session)) break;
    ssize_t got = c.ssl ? SSL_read(c.ssl, buf.data(), static_cast<int>(buf.size())) : ::recv(c.fd, buf.data(), buf.size(), 0);
    if (got <= 0) break;
    if (nghttp2_session_mem_recv(c.session, buf.data(), static_cast<std::size_t>(got)) < 0) die("session receive");
  }
  // One line per request in submission order, whatever order the streams closed in.
  for (auto id : ids) {
    auto& a = c.answers[id];
    if (a.was_reset) {
      std::cout << "{\"reset\":" << a.reset << "}\n";
      continue;
    }
    if (!a.done) {
      std::cout << "{\"lost\":true}\n";
      continue;
    }
    std::cout << "{\"status\":" << a.status << ",\"headers\":[";
    for (std::size_t i = 0; i < a.headers.size(); ++i) {
      if (i) std::cout << ",";
      std::cout << "[" << json_text(a.headers[i].first) << "," << json_text(a.headers[i].second) << "]";
    }
    std::cout << "],\"body_hex\":\"" << hex(a.body) << "\"}\n";
  }
  nghttp2_session_del(c.session);
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
    SSL_CTX_free(ctx);
  }
  ::close(c.fd);
  // 1 whenever a stream never closed, such as when the connection ended early.
  return c.finished == ids.size() ? 0 : 1;
}
