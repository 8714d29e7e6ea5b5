// A snapshot manifest: the record reader, then the checks every consumer applies (the path rule, the
// case-insensitive duplicate test, the size sum), against the document's own ids.
#include "backup/snapshot.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sarovel::fuzz::expect_error([&] {
    const sarovel::backup::Snapshot snapshot =
        sarovel::backup::deserialize_snapshot(sarovel::fuzz::text(data, size));
    sarovel::backup::validate_snapshot(snapshot, snapshot.instance.id, snapshot.id);
  });
  return 0;
}
