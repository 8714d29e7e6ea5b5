#pragma once

#include <cstddef>
#include <span>

namespace sarovel::platform {

// Fills `out` from the kernel's random source (getrandom, then /dev/urandom when the system call is
// unavailable). No other source is ever used: when both fail the call throws and nothing is produced.
void fill_random(std::span<std::byte> out);

}  // namespace sarovel::platform
