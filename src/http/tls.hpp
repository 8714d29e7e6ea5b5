#pragma once

#include <openssl/types.h>

// TLS server configuration of the management listener and the public port forwarders, and the one
// swappable handle through which both pick up a reloaded certificate.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace sarovel::http {

using TlsContextPtr = std::shared_ptr<boost::asio::ssl::context>;

// The one application protocol offered through ALPN.
inline constexpr std::string_view ALPN_HTTP_1_1 = "http/1.1";

// Builds a server context from PEM text: every certificate of `cert_pem` in order (the first is the
// server's, the rest its chain), exactly one private key in `key_pem` (PKCS #8, PKCS #1 or SEC1), which
// must belong to the first certificate. No passphrase is ever asked for; TLS 1.2 is the minimum; ALPN
// selects "http/1.1" and refuses a client that offers only other protocols with the
// no_application_protocol alert; no client certificates. Throws sarovel::Error:
//   "failed to parse certificate"  a certificate block that cannot be parsed, or none at all
//   "failed to parse PEM"          malformed PEM in the key file
//   "The private key file contained no keys"
//   "The private key file containsed multiple keys (it must only contain one)"
//   the TLS library's own reason   a key it cannot load, or one that does not match the certificate
// Restricts a context to the program's suites and groups: TLS 1.3 AES-256-GCM, AES-128-GCM and
// ChaCha20-Poly1305, then TLS 1.2 ECDHE-ECDSA and ECDHE-RSA with the same three ciphers, in that order;
// key exchange X25519, P-256, P-384. Every context the program builds, server or client, gets it.
// Throws sarovel::Error when the library refuses the lists.
void apply_tls_policy(SSL_CTX* context);

TlsContextPtr build_tls_server_context(std::string_view cert_pem, std::string_view key_pem);

// Reads the certificate file, then the key file, each whole, and builds the context as above. A file
// that cannot be read fails with "failed to open file `<path>`" and the operating system's error as
// its cause.
TlsContextPtr load_tls_server_context(const std::filesystem::path& cert_file,
                                      const std::filesystem::path& key_file);

// Refuses a certificate that every client would refuse, before it is put into service: the first
// certificate of `cert_pem` must cover `domain` and, when given, `admin_domain` (a host name, matched
// with whole-label wildcards, or an IP address in its textual form), and its validity must not have
// ended. Throws sarovel::Error naming the first problem found:
//   "The TLS certificate does not cover the host name `<name>`"
//   "The TLS certificate expired at <RFC 3339 time>"
void check_certificate_serves(std::string_view cert_pem, std::string_view domain,
                              const std::optional<std::string>& admin_domain);

// Reads a whole file for the TLS loader ("failed to open file `<path>`" with the OS error as cause).
// Blocking: run it on the blocking pool where that matters.
std::string read_tls_file(const std::filesystem::path& path);

// The swappable cell that holds the current server configuration. Readers take one atomic load per
// connection and keep what they got for the connection's whole life; replace() swaps in one step and
// closes nothing.
class TlsHandle {
 public:
  explicit TlsHandle(TlsContextPtr context) : current_(std::move(context)) {}
  TlsHandle(const TlsHandle&) = delete;
  TlsHandle& operator=(const TlsHandle&) = delete;

  TlsContextPtr current() const noexcept { return current_.load(std::memory_order_acquire); }
  void replace(TlsContextPtr context) noexcept {
    current_.store(std::move(context), std::memory_order_release);
  }

 private:
  std::atomic<TlsContextPtr> current_;
};

using TlsHandlePtr = std::shared_ptr<TlsHandle>;

// A client context that trusts exactly the certificates of `ca_pem` (one or more PEM certificates),
// verifies the peer, and never consults the system's trust store or the environment.
TlsContextPtr build_tls_client_context(std::string_view ca_pem);
// As above, with the certificates read from a PEM file.
TlsContextPtr load_tls_client_context(const std::filesystem::path& ca_file);

}  // namespace sarovel::http
