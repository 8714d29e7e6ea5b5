#pragma once

#include <string_view>

namespace sarovel::manager {

// What a community server reports as "implementation" in its health answer: exactly four lower-case
// ASCII letters. Shared with the stand-in server that the tests and the demo run.
inline constexpr std::string_view SERVER_IMPLEMENTATION_ID = "srvl";

}  // namespace sarovel::manager
