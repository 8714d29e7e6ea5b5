#pragma once

#include <openssl/types.h>

namespace sarovel::cli {

// Initialises the TLS library once for the whole process, before any TLS endpoint exists. Calling it
// again does nothing.
void install_tls_provider();


}  // namespace sarovel::cli
