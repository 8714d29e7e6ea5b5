// Frames from a client that opened with the HTTP/2 preface: the HTTP/2 session, then the guard, the
// router and the handlers of a real manager.
#include "world.hpp"
#include "http/http2.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(sarovel::http::HTTP2_PREFACE);
  bytes.append(sarovel::fuzz::text(data, size));
  sarovel::fuzz::World::get().exchange(bytes);
  return 0;
}
