#pragma once

#include <span>
#include <string_view>

namespace sarovel::api {

// One file of assets/, compiled into the program so the console never depends on files beside it.
struct EmbeddedAsset {
  std::string_view name;
  std::string_view bytes;
};

// Every file of assets/, sorted by name (defined in the source generated at build time).
std::span<const EmbeddedAsset> embedded_assets();

// The bytes of the asset with this file name; the build refuses to finish without the four the router serves,
// so a missing name is a programming error and aborts.
std::string_view asset_bytes(std::string_view name);

}  // namespace sarovel::api
