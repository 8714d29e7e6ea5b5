#include "cli/tls_provider.hpp"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "core/error.hpp"

namespace sarovel::cli {
namespace {

OSSL_PROVIDER* loaded_provider = nullptr;

// Gives back the reference that the load took, before the library's own clean-up at exit (registered
// earlier, by the library's initialisation, so run later): that clean-up frees a provider, and the
// algorithms fetched from it (the digests among them), only once nobody holds it.
void unload_provider() {
  if (loaded_provider != nullptr) OSSL_PROVIDER_unload(loaded_provider);
  loaded_provider = nullptr;
}

}  // namespace

void install_tls_provider() {
  // The default provider carries every algorithm the manager's TLS endpoints use. A second call, or a
  // provider that the library loaded already, is not a failure.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  static const bool installed = [] {
    loaded_provider = OSSL_PROVIDER_load(nullptr, "default");
    // Should registering fail, the provider is kept to the end of the process, as it would be anyway.
    if (loaded_provider != nullptr) std::atexit(unload_provider);
    return true;
  }();
  (void)installed;
}

}  // namespace sarovel::cli
