// Bytes from a client of the management listener: the HTTP/1.1 parser, then the guard, the router
// and the handlers of a real manager.
#include "world.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sarovel::fuzz::World::get().exchange(sarovel::fuzz::text(data, size));
  return 0;
}
