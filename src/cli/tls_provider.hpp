#pragma once

#include <openssl/types.h>

namespace sarovel::cli {

// Initialises the TLS library once for the whole process, before any TLS endpoint exists. Calling it
// again does nothing.
void install_tls_provider();

// Restricts a context to the program's suites and groups: TLS 1.3 AES-256-GCM, AES-128-GCM and
// ChaCha20-Poly1305, then TLS 1.2 ECDHE-ECDSA and ECDHE-RSA with the same three ciphers, in that order;
// key exchange X25519, P-256, P-384. Throws sarovel::Error when the library refuses the lists.
void apply_tls_policy(SSL_CTX* context);

}  // namespace sarovel::cli
