/*
 * Finds an embedded asset's bytes by exact name with a linear scan, and aborts the process when no
 * asset matches.
 */
#include "api/assets.hpp"

#include <cstdio>
#include <cstdlib>

namespace sarovel::api {

std::string_view asset_bytes(std::string_view name) {
  for (const auto& asset : embedded_assets()) {
    if (asset.name == name) return asset.bytes;
  }
  // The name is printed by its length, since a string_view need not end in a NUL.
  std::fprintf(stderr, "Embedded asset missing: %.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace sarovel::api
