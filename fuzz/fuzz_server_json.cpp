// server.json as the instance's process may have left it, re-read and rewritten by the manager.
#include "config/storage.hpp"
#include "world.hpp"
#include "manager/server_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarovel;
  auto& world = fuzz::World::get();
  auto path = world.instance_dir() / manager::SERVER_JSON_FILE;
  config::write_atomic(path, fuzz::text(data, size));
  fuzz::expect_error([&] { manager::write_server_json(*world.manager(), world.instance()); });
  return 0;
}
