#include "cli/tls_provider.hpp"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "core/error.hpp"

namespace sarovel::cli {

namespace {

constexpr const char* TLS13_SUITES =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* TLS12_SUITES =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* GROUPS = "X25519:P-256:P-384";

}  // namespace

void install_tls_provider() {
  // The default provider carries every algorithm the manager's TLS endpoints use. A second call, or a
  // provider that the library loaded already, is not a failure.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  static OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, "default");
  (void)provider;
}

void apply_tls_policy(SSL_CTX* context) {
  if (SSL_CTX_set_ciphersuites(context, TLS13_SUITES) != 1 ||
      SSL_CTX_set_cipher_list(context, TLS12_SUITES) != 1 || SSL_CTX_set1_groups_list(context, GROUPS) != 1) {
    throw Error("The TLS library refused the program's cipher suites");
  }
}

}  // namespace sarovel::cli
