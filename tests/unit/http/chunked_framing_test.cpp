// The framing of chunked bodies, on both sides of the manager: the listener's body reads and the HTTP
// client's answers. Bodies whose chunk-size lines, extensions and trailers stay within the limits arrive
// whole; framing just past a limit is refused (400 and a close on the listener, a protocol error naming the
// URL in the client); framing that never ends is refused as soon as it passes a limit, not kept.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "http/client.hpp"
#include "http/framing.hpp"
#include "http/tls.hpp"
#include "support/certs.hpp"
#include "unit/http/answering_server.hpp"
#include "unit/http/test_util.hpp"

namespace sarovel::http {
namespace {

using namespace test;

constexpr std::size_t LINE = 4096;
constexpr std::size_t EXTENSION = 1024;
constexpr std::size_t FIELD = 4096;
// The trailer section's limit is the head's: the listener's 8 KiB, the client's 16 KiB.
constexpr std::size_t LISTENER_SECTION = 8 * 1024;
constexpr std::size_t CLIENT_SECTION = 16 * 1024;

std::string hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// A chunk-size line of exactly `length` bytes (CRLF included) for a chunk of `size` bytes: its extensions
// are padded up to that length, none longer than the extension limit.
std::string line_of(std::size_t length, std::size_t size) {
  std::string line = hex(size);
  while (line.size() + 2 < length) {
    const std::size_t room = length - 2 - line.size();
    // ";x=" and a value: at most EXTENSION bytes after the ';', and never leaving a lone ';' behind.
    std::size_t take = std::min(room, EXTENSION + 1);
    if (room - take > 0 && room - take < 4) take -= 4;
    line += ";x=" + std::string(take - 3, 'v');
  }
  return line + "\r\n";
}

// A field line of exactly `length` bytes, CRLF included.
std::string field_of(std::size_t length, char name = 'T') {
  return std::string("X-") + name + ": " + std::string(length - 7, 'f') + "\r\n";
}

// Trailer fields that fill a section of exactly `length` bytes (the empty line that ends it included).
std::string section_of(std::size_t length) {
  std::string fields;
  char name = 'A';
  while (fields.size() + 2 < length) {
    const std::size_t room = length - 2 - fields.size();
    std::size_t take = std::min(room, FIELD);
    if (room - take > 0 && room - take < 16) take -= 16;
    fields += field_of(take, name++);
  }
  return fields + "\r\n";
}

const std::string HELLO = "hello, world";
const std::string BARE_LF = "a chunk-size line or trailer field holds a LF without a CR before it";
const std::string FOLDED = "a trailer field line begins with white space";

struct FramingCase {
  std::string name;
  std::string body;  // the chunked body, from its first chunk-size line
  // What a limit past it says; empty when the body must be handed over whole as HELLO.
  std::string refused;
};

// The cases, for a reader whose trailer section may hold `section` bytes.
std::vector<FramingCase> framing_cases(std::size_t section) {
  const std::string data = "5\r\nhello\r\n7;q=\"a;b\\\"c\";n\r\n, world\r\n";
  const std::string last = "0\r\n";
  return {
      {"WithinEveryLimit",
       // A line, an extension, a trailer field and the section each exactly at their limits.
       line_of(LINE, 5) + "hello\r\n7;" + std::string(EXTENSION, 'e') + "\r\n, world\r\n" + last +
           field_of(FIELD) + section_of(section - FIELD),
       ""},
      {"QuotedExtensionsAndNoTrailer", data + "0;last=\"x;y\"\r\n\r\n", ""},
      {"ChunkLineJustPastItsLimit", line_of(LINE + 1, 5) + "hello\r\n7\r\n, world\r\n0\r\n\r\n",
       "a chunk-size line is longer than 4096 bytes"},
      {"ChunkLineOfZerosJustPastItsLimit",
       std::string(LINE - 2, '0') + "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n",
       "a chunk-size line is longer than 4096 bytes"},
      {"LastChunkLineJustPastItsLimit", data + line_of(LINE + 1, 0) + "\r\n",
       "a chunk-size line is longer than 4096 bytes"},
      {"ExtensionJustPastItsLimit",
       "5;" + std::string(EXTENSION + 1, 'e') + "\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n",
       "a chunk extension is longer than 1024 bytes"},
      {"LastChunkExtensionJustPastItsLimit", data + "0;" + std::string(EXTENSION + 1, 'e') + "\r\n\r\n",
       "a chunk extension is longer than 1024 bytes"},
      {"TrailerFieldJustPastItsLimit", data + last + field_of(FIELD + 1) + "\r\n",
       "a trailer field is longer than 4096 bytes"},
      {"TrailerSectionJustPastItsLimit", data + last + section_of(section + 1),
       "the trailer section is longer than " + std::to_string(section) + " bytes"},
      // Only CRLF ends a line of the framing. The parser would wait for a CRLF after a line that a LF alone
      // ends (or take a LF within a quoted value), while a reader that ends lines at a LF frames what
      // follows otherwise; so would one that joins a folded trailer line to the field before it.
      {"ChunkLinesEndedByBareLineFeeds", "5\nhello\n0\n\n", BARE_LF},
      {"LastChunkLineEndedByABareLineFeed", data + "0\n\n", BARE_LF},
      {"LineFeedInAQuotedExtension", "5;a=\"x\ny\"\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n", BARE_LF},
      {"LineFeedInTheLastChunksQuotedExtension", data + "0;a=\"x\ny\"\r\n\r\n", BARE_LF},
      {"TrailerFieldEndedByABareLineFeed", data + last + "X-A: b\n\r\n", BARE_LF},
      {"TrailerSectionEndedByABareLineFeed", data + last + "X-A: b\r\n\n", BARE_LF},
      {"FoldedTrailerField", data + last + "X-A: b\r\n c\r\n\r\n", FOLDED},
      {"TrailerFieldFoldedWithATab", data + last + "X-A: b\r\n\tc\r\n\r\n", FOLDED},
      {"WhiteSpaceBeforeTheFirstTrailerField", data + last + " X-A: b\r\n\r\n", FOLDED},
  };
}

// A peer's framing that never ends: a chunk-size line (or a quoted extension value that never closes), or a
// trailer section of ever more fields.
struct Endless {
  std::string name;
  std::string opening;  // the body up to where the framing begins not to end
  std::string filler;   // sent again and again
  std::string refused;
};

std::vector<Endless> endless_cases() {
  return {
      {"ChunkLine", "1", std::string(64 * 1024, 'a'), "a chunk-size line is longer than 4096 bytes"},
      {"ChunkExtension", "1;", std::string(64 * 1024, 'e'), "a chunk-size line is longer than 4096 bytes"},
      // A quoted value is read up to its closing quote, across line ends: the line goes on until it comes.
      {"QuoteLeftOpen", "5;a=\"open\r\nhello\r\n0\r\n\r\n",
       [] {
         std::string lines;
         while (lines.size() < 64 * 1024) lines += "X-A: b\r\n\r\n";
         return lines;
       }(),
       "a chunk-size line is longer than 4096 bytes"},
      {"TrailerSection", "5\r\nhello\r\n0\r\n",
       [] {
         std::string fields;
         while (fields.size() < 64 * 1024) fields += "X-A: b\r\n";
         return fields;
       }(),
       "the trailer section is longer than"},
  };
}

// ---------------------------------------------------------------------------------------------------------
// The listener

// Bodies sent a byte at a time, so that every read takes one byte: the parser meets each line and the end
// of the body in every state in which it can wait for more. The body read back, and the body.
struct SmallCase {
  std::string body;
  std::string framed;
};
const SmallCase BYTE_BY_BYTE[] = {
    {"", "0\r\n\r\n"},
    {HELLO, "5;a=b\r\nhello\r\n7;q=\"x;y\"\r\n, world\r\n0;end\r\nX-T: v\r\nX-U: w\r\n\r\n"},
};

class ListenerFraming : public ::testing::TestWithParam<bool> {};

// Every case, sent at once and in pieces (a line or a section that arrives in parts waits unparsed between
// them): a body within the limits arrives whole and the connection takes the next request; one just past a
// limit, or framed in a way that a reader could take otherwise, gets 400 at once and the connection closes.
TEST_P(ListenerFraming, WithinTheLimitsBodiesArriveWholeAndJustPastThemTheyAreRefused) {
  Transport transport(GetParam());
  Runtime rt;
  ServerOptions options;
  // A refusal comes at once, well within the client's 5 s; one that waited for the body time limit would
  // not come at all.
  options.body_timeout = 60s;
  TestServer server(rt, body_reader, options, transport.server);
  for (const auto& c : framing_cases(LISTENER_SECTION)) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1000}}) {
      SCOPED_TRACE(c.name + (piece == 0 ? " at once" : " in pieces"));
      Peer peer(server.port(), "127.0.0.1", transport.client_context(), 0, 5s);
      peer.handshake();
      peer.socket().set_option(tcp::no_delay(true));
      peer.send(CHUNKED_HEAD);
      if (piece == 0) {
        peer.send(c.body);
      } else {
        for (std::size_t at = 0; at < c.body.size(); at += piece) {
          if (!peer.send(std::string_view(c.body).substr(at, piece))) break;
          std::this_thread::sleep_for(2ms);
        }
      }
      if (c.refused.empty()) {
        EXPECT_NE(peer.read_response().find("ok:" + HELLO), std::string::npos);
        // The connection goes on: the framing was read to its end.
        peer.send("GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        auto [next, closed] = peer.read_all();
        EXPECT_NE(next.find("HTTP/1.1 200 "), std::string::npos) << next;
        EXPECT_TRUE(closed);
      } else {
        auto [answer, closed] = peer.read_all();
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
        EXPECT_NE(answer.find("connection: close"), std::string::npos) << answer;
        EXPECT_TRUE(closed);
      }
    }
  }
}

// A chunk that announces more than the handler's read allows is refused with 413 as its size line is read,
// as an announced Content-Length is, without waiting for its bytes; so is one that passes what the chunks
// before it left.
TEST_P(ListenerFraming, AChunkPastTheReadsLimitIsRefusedAtOnce) {
  Transport transport(GetParam());
  Runtime rt;
  ServerOptions options;
  options.body_timeout = 60s;  // a read that waited for the chunk's bytes would outlast the client's 5 s
  TestServer server(rt, body_reader, options, transport.server);  // a limit of 1 MiB
  const std::string half(512 * 1024, 'h');
  struct Case {
    std::string name;
    std::string body;  // what is sent of the chunked body; never its end
  };
  const std::vector<Case> cases = {
      {"LargestSize", "FFFFFFFFFFFFFFFF\r\n"},
      {"JustPastTheLimit", "100001\r\n"},
      {"PastWhatTheChunksBeforeLeft", "80000\r\n" + half + "\r\n80001\r\n"},
      {"PastTheLimitWithExtensions", "100001;a=b\r\nxyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(server.port(), "127.0.0.1", transport.client_context(), 0, 5s);
    peer.handshake();
    ASSERT_TRUE(peer.send(CHUNKED_HEAD + c.body));
    auto [answer, closed] = peer.read_all();
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("connection: close"), std::string::npos) << answer.substr(0, 200);
    EXPECT_TRUE(closed);
  }
  // Chunks that reach the limit exactly are still read.
  Peer peer(server.port(), "127.0.0.1", transport.client_context(), 0, 5s);
  peer.handshake();
  ASSERT_TRUE(peer.send(CHUNKED_HEAD + "80000\r\n" + half + "\r\n80000\r\n" + half + "\r\n0\r\n\r\n"));
  const std::string answer = peer.read_response();
  EXPECT_NE(answer.find("ok:" + half + half), std::string::npos) << answer.substr(0, 200);
}

TEST_P(ListenerFraming, ABodySentByteByByteArrivesWhole) {
  Transport transport(GetParam());
  Runtime rt;
  ServerOptions options;
  options.body_timeout = 10s;
  TestServer server(rt, body_reader, options, transport.server);
  for (const auto& c : BYTE_BY_BYTE) {
    SCOPED_TRACE(c.framed);
    Peer peer(server.port(), "127.0.0.1", transport.client_context());
    peer.handshake();
    peer.socket().set_option(tcp::no_delay(true));
    peer.send(CHUNKED_HEAD);
    for (const char byte : c.framed) {
      std::this_thread::sleep_for(3ms);
      ASSERT_TRUE(peer.send(std::string(1, byte)));
    }
    EXPECT_NE(peer.read_response().find("\r\n\r\nok:" + c.body), std::string::npos);
  }
}

// Framing that never ends is refused once it passes its limit: what the client sends after that is never
// kept, however much it is.
TEST_P(ListenerFraming, FramingThatNeverEndsIsNotKept) {
  Transport transport(GetParam());
  Runtime rt;
  ServerOptions options;
  options.body_timeout = 20s;  // a reader that kept the bytes would keep them this long
  TestServer server(rt, body_reader, options, transport.server);
  // Far more than the sockets' buffers and the 1 MiB read after a refusal hold.
  constexpr std::size_t SENT = 64 * 1024 * 1024;
  for (const auto& c : endless_cases()) {
    SCOPED_TRACE(c.name);
    Peer peer(server.port(), "127.0.0.1", transport.client_context(), 0, 20s);
    peer.handshake();
    const std::size_t before = heap_in_use();
    // The client sends until the server stops taking its bytes or SENT have gone; a server that neither
    // refuses nor closes is caught by the wait below.
    std::atomic<std::size_t> sent{0};
    auto sender = std::async(std::launch::async, [&] {
      if (!peer.send(CHUNKED_HEAD + c.opening)) return;
      while (sent < SENT && peer.send(c.filler)) sent += c.filler.size();
    });
    const bool ended = sender.wait_for(30s) == std::future_status::ready;
    const std::size_t grown = heap_in_use() - std::min(before, heap_in_use());
    if (!ended) {
      peer.socket().shutdown(tcp::socket::shutdown_both);
      sender.wait();
    }
    EXPECT_TRUE(ended) << "the server neither took nor refused " << sent << " bytes within 30 s";
    // One connection keeps at most its buffer's 12 KiB of framing (and its 16 KiB scratch); a reader that
    // keeps what it is sent holds several MiB by now.
    EXPECT_LT(grown, 1024u * 1024u) << "the heap grew by " << grown << " bytes while the client sent "
                                    << sent;
    EXPECT_LT(sent.load(), SENT) << "the server took every byte of a framing that never ends";
    auto [answer, closed] = peer.read_all();
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 400 ", 0) == 0) << answer.substr(0, 200);
    EXPECT_TRUE(closed);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ListenerFraming, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// ---------------------------------------------------------------------------------------------------------
// The HTTP client

class ClientFraming : public ::testing::TestWithParam<bool> {};

TEST_P(ClientFraming, WithinTheLimitsBodiesArriveWholeAndJustPastThemTheRequestFails) {
  Runtime rt;
  ClientUnderTest client(GetParam());
  for (const auto& c : framing_cases(CLIENT_SECTION)) {
    SCOPED_TRACE(c.name);
    AnsweringServer server(CHUNKED_ANSWER + c.body, "", client.leaf());
    try {
      const auto res = client.get(rt, server.port());
      EXPECT_TRUE(c.refused.empty()) << "accepted";
      EXPECT_EQ(res.body, HELLO);
    } catch (const ClientError& e) {
      EXPECT_FALSE(c.refused.empty()) << chain_text(e);
      EXPECT_EQ(e.kind(), ClientErrorKind::protocol) << chain_text(e);
      EXPECT_EQ(chain_text(e), "error decoding response body for url (" + client.url(server.port()) + ") | " +
                                   c.refused + " | ");
    }
  }
}

TEST_P(ClientFraming, AnAnswerSentByteByByteArrivesWhole) {
  Runtime rt;
  ClientUnderTest client(GetParam());
  for (const auto& c : BYTE_BY_BYTE) {
    SCOPED_TRACE(c.framed);
    AnsweringServer server(CHUNKED_ANSWER + c.framed, "", client.leaf(), 1);
    EXPECT_EQ(client.get(rt, server.port()).body, c.body);
  }
}

// A server that never ends its framing fails the request as soon as it passes its limit, long before the
// deadline, with a few KiB read.
TEST_P(ClientFraming, FramingThatNeverEndsFailsTheRequestAtItsLimit) {
  Runtime rt;
  ClientUnderTest client(GetParam());
  for (const auto& c : endless_cases()) {
    SCOPED_TRACE(c.name);
    AnsweringServer server(CHUNKED_ANSWER + c.opening, c.filler, client.leaf());
    try {
      client.get(rt, server.port());
      ADD_FAILURE() << "accepted";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.kind(), ClientErrorKind::protocol) << chain_text(e);
      EXPECT_NE(chain_text(e).find("error decoding response body for url (" + client.url(server.port()) +
                                   ") | " + c.refused),
                std::string::npos)
          << chain_text(e);
    }
  }
}

// What the client can tell from the framing alone fails the request from the framing, not from the end of
// the connection that follows it (which would be an I/O error): a head line that a LF alone ends, and a
// chunk that announces more than the body limit (1 MiB here) leaves, as an announced length does.
TEST_P(ClientFraming, AnswersThatCouldOnlyWaitFailFromTheirFraming) {
  Runtime rt;
  ClientUnderTest client(GetParam());
  struct Case {
    std::string name;
    std::string answer;  // sent whole (never with a CRLF CRLF after a bare LF), then the connection closes
    ClientErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"StatusLineEndedByALineFeed", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello",
       ClientErrorKind::protocol},
      {"FieldLineEndedByALineFeed", "HTTP/1.1 200 OK\r\nContent-Length: 5\nX-A: b\r\n",
       ClientErrorKind::protocol},
      {"EmptyLineEndedByALineFeed", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\nhello",
       ClientErrorKind::protocol},
      {"ChunkPastTheBodyLimit", CHUNKED_ANSWER + "100001\r\nxyz", ClientErrorKind::too_large},
      {"LargestChunk", CHUNKED_ANSWER + "FFFFFFFFFFFFFFFF\r\n", ClientErrorKind::too_large},
      {"ChunkPastWhatTheChunksBeforeLeft",
       CHUNKED_ANSWER + "80000\r\n" + std::string(512 * 1024, 'h') + "\r\n80001\r\nxyz",
       ClientErrorKind::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnsweringServer server(c.answer, "", client.leaf());
    try {
      client.get(rt, server.port());
      ADD_FAILURE() << "accepted";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.kind(), c.kind) << chain_text(e);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ClientFraming, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace sarovel::http
