// How an HTTP/1.1 message's body is delimited, decided once from its Transfer-Encoding and Content-Length
// fields for the listener and the HTTP client alike. A form that a proxy and the manager could frame two
// ways is refused: on the listener with 400 (501 for a coding that nothing here decodes) and a close, so
// that what follows its head never runs as a request of its own; in the client as a protocol error.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "http/client.hpp"
#include "unit/http/answering_server.hpp"
#include "unit/http/test_util.hpp"

namespace sarovel::http {
namespace {

using namespace test;

const std::string CHUNKED_BODY = "5\r\nhello\r\n0\r\n\r\n";
const std::string SIZED_BODY = "hello";

struct FramingForm {
  std::string name;
  std::string fields;  // the framing fields, each line with its CRLF
  // What the listener answers: 0 when the body is read ("hello") and the connection kept.
  unsigned refused = 0;
  bool http10 = false;
};

FramingForm te(std::string name, std::string value, unsigned refused = 400) {
  return {std::move(name), "Transfer-Encoding: " + value + "\r\n", refused};
}

FramingForm cl(std::string name, std::string value, unsigned refused = 400) {
  return {std::move(name), "Content-Length: " + value + "\r\n", refused};
}

// The body that a form that is read carries.
const std::string& body_of(const FramingForm& form) {
  return form.fields.find("Transfer-Encoding") != std::string::npos ? CHUNKED_BODY : SIZED_BODY;
}

const std::vector<FramingForm>& forms() {
  static const std::vector<FramingForm> all = {
      // Read as they say.
      te("Chunked", "chunked", 0),
      te("ChunkedInCapitals", "CHUNKED", 0),
      te("ChunkedAmongEmptyListElements", ", ,chunked , ", 0),
      cl("Length", "5", 0),
      cl("LengthListedTwice", "5, 5", 0),
      {"LengthInTwoFields", "Content-Length: 5\r\nContent-Length: 5\r\n", 0},
      cl("LengthWithLeadingZeros", "005", 0),
      // A list element without a coding name: the parser reads no coding after it, a proxy may read chunked.
      te("ParametersAloneBeforeChunked", ";, chunked"),
      te("ParameterNameAloneBeforeChunked", ";a, chunked"),
      te("EmptyParametersBeforeChunked", ";,chunked"),
      te("ParameterBeforeChunked", "; a=b, chunked"),
      te("WeightBeforeChunked", ";q=1,chunked"),
      te("QuotedParameterHidingChunked", ";a=\", chunked;\""),
      {"NamelessElementBeforeALength", "Transfer-Encoding: ;, chunked\r\nContent-Length: 5\r\n", 400},
      {"LengthBeforeANamelessElement", "Content-Length: 5\r\nTransfer-Encoding: ;, chunked\r\n", 400},
      // Both fields, in either order.
      {"ChunkedThenLength", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"LengthThenChunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      {"GzipWithALength", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", 400},
      // Codings that leave the body's end unknown, or name chunked more than once.
      te("Gzip", "gzip"),
      te("Identity", "identity"),
      te("NotQuiteChunked", "xchunked"),
      te("ChunkedThenIdentity", "chunked, identity"),
      te("ChunkedTwice", "chunked, chunked"),
      {"TwoFieldsIdentityLast", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},
      te("Empty", ""),
      te("EmptyElementsAlone", ", ,"),
      {"ChunkedInHttp10", "Transfer-Encoding: chunked\r\n", 400, true},
      // Parameters: chunked takes none, and every parameter is a name, "=" and a value.
      te("ChunkedWithAParameter", "chunked;a=b"),
      te("ChunkedWithAQuotedParameter", "chunked; a=\"b\""),
      te("SemicolonWithoutAParameter", "chunked;"),
      te("ParameterWithoutAValue", "gzip;a, chunked"),
      te("ParameterWithAnEmptyValue", "gzip;a=, chunked"),
      te("ParameterWithTwoValues", "gzip;a=b=c, chunked"),
      te("QuoteLeftOpen", "gzip;a=\"b, chunked"),
      te("TwoCodingsWithoutAComma", "gzip chunked"),
      te("QuotedCoding", "\"chunked\""),
      // Well-formed, but nothing here decodes gzip.
      te("GzipThenChunked", "gzip, chunked", 501),
      te("WeightedGzipThenChunked", "gzip;q=\"1\" , chunked", 501),
      // Content-Length is one decimal value, repeated alike if at all.
      cl("LengthWithASign", "+5"),
      cl("HexadecimalLength", "0x5"),
      cl("NegativeLength", "-5"),
      cl("LengthWithASpace", "5 5"),
      cl("LengthWithASemicolon", "5;"),
      cl("LengthsThatDiffer", "5, 6"),
      {"LengthFieldsThatDiffer", "Content-Length: 5\r\nContent-Length: 6\r\n", 400},
      cl("LengthPast64Bits", "18446744073709551616"),
      cl("LengthWithAnEmptyElement", "5,,5"),
      cl("LengthWithATrailingComma", "5,"),
      cl("EmptyLength", ""),
  };
  return all;
}

// ---------------------------------------------------------------------------------------------------------
// The listener

class ListenerFramingForms : public ::testing::TestWithParam<bool> {};

// Each form is followed at once, on the same connection, by a complete second request. A form that is read
// gets its body handed over, the second request its own answer, and the connection stays open; a refused one
// gets one answer, the connection closes, and neither request reaches the handler.
TEST_P(ListenerFramingForms, EachFormIsReadAsItSaysOrRefusedWithoutRunningWhatFollows) {
  Transport transport(GetParam());
  Runtime rt;
  std::atomic<int> calls{0};
  Handler counting = [&](Request& req) -> asio::awaitable<Response> {
    ++calls;
    if (req.path == "/second") co_return Response{};
    co_return co_await echo_body(req, 1024);
  };
  TestServer server(rt, counting, ServerOptions{}, transport.server);
  const std::string second = "GET /second HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const auto& form : forms()) {
    SCOPED_TRACE(form.name);
    calls = 0;
    Peer peer(server.port(), "127.0.0.1", transport.client_context(), 0, 5s);
    peer.handshake();
    const std::string head = std::string("POST /first HTTP/1.") + (form.http10 ? "0" : "1") +
                             "\r\nHost: h\r\n" + form.fields + "\r\n";
    if (form.refused == 0) {
      ASSERT_TRUE(peer.send(head + body_of(form) + second));
      const std::string first = peer.read_response();
      EXPECT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u) << first;
      EXPECT_NE(first.find("\r\n\r\nok:hello"), std::string::npos) << first;
      const std::string next = peer.read_response();
      EXPECT_EQ(next.rfind("HTTP/1.1 200 ", 0), 0u) << next;
      EXPECT_EQ((first + next).find("connection: close"), std::string::npos) << first << next;
      EXPECT_EQ(calls.load(), 2);
    } else {
      // Nothing follows the head but the second request: a reader that frames no body here runs it.
      peer.send(head + second);
      auto [text, closed] = peer.read_all();
      EXPECT_EQ(text.rfind("HTTP/1.1 " + std::to_string(form.refused) + " ", 0), 0u) << text;
      EXPECT_NE(text.find("connection: close"), std::string::npos) << text;
      EXPECT_EQ(text.find("HTTP/1.1", 1), std::string::npos) << "a second answer:\n" << text;
      EXPECT_TRUE(closed);
      EXPECT_EQ(calls.load(), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ListenerFramingForms, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// ---------------------------------------------------------------------------------------------------------
// The HTTP client

class ClientFramingForms : public ::testing::TestWithParam<bool> {};

// A server answers with each form and its body, then closes. A form that is read gives the body; any other
// fails the request as a protocol error, never as a body read some other way (to the end of the connection,
// or by a length the fields do not agree on).
TEST_P(ClientFramingForms, EachFormIsReadAsItSaysOrFailsAsAProtocolError) {
  Runtime rt;
  ClientUnderTest client(GetParam());
  for (const auto& form : forms()) {
    SCOPED_TRACE(form.name);
    const std::string answer = std::string("HTTP/1.") + (form.http10 ? "0" : "1") + " 200 OK\r\n" +
                               form.fields + "\r\n" + body_of(form);
    AnsweringServer server(answer, "", client.leaf());
    try {
      const auto res = client.get(rt, server.port());
      EXPECT_EQ(form.refused, 0u) << "accepted, with the body \"" << res.body << "\"";
      EXPECT_EQ(res.body, "hello");
    } catch (const ClientError& e) {
      EXPECT_NE(form.refused, 0u) << chain_text(e);
      EXPECT_EQ(e.kind(), ClientErrorKind::protocol) << chain_text(e);
      EXPECT_NE(chain_text(e).find(client.url(server.port())), std::string::npos) << chain_text(e);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ClientFramingForms, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace sarovel::http
