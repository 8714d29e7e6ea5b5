#include "cli/tls_provider.hpp"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "core/error.hpp"

namespace sarovel::cli {

void install_tls_provider() {
  // The default provider carries every algorithm the manager's TLS endpoints use. A second call, or a
  // provider that the library loaded already, is not a failure.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  static OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, "default");
  (void)provider;
}

}  // namespace sarovel::cli
