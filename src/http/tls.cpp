/*
 * Turns PEM text or files into Boost.Asio TLS contexts for the server and client sides, and checks
 * that a certificate fits the configured host names before it is used. PEM input is walked block
 * by block by for_each_pem_block. parse_certificates keeps the CERTIFICATE blocks and
 * parse_single_private_key keeps the one key block. build_tls_server_context installs them after
 * apply_tls_policy has fixed the suites and groups. OpenSSL reports failures through its
 * per-thread error queue, so each step clears that queue around its calls, and openssl_reason
 * turns the newest entry into the message of a thrown Error.
 */
#include "http/tls.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/error.hpp"

namespace sarovel::http {

namespace ssl = boost::asio::ssl;

namespace {

// Deleters that let unique_ptr release OpenSSL objects with their own free functions, so a throw
// partway through a parse still frees what was allocated.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// BIO_new_mem_buf makes a read-only BIO over the caller's bytes without copying them, so `text`
// must outlive the returned BIO.
BioPtr memory_bio(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw Error("out of memory");
  return bio;
}

// The reason of the newest queued OpenSSL error, or `fallback`; clears the queue.
std::string openssl_reason(std::string_view fallback) {
  // When several errors are queued, only the newest one's reason is used; a code whose reason
  // string is null also falls back to `fallback`.
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : "";
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

// Never prompts: an encrypted key simply fails to load.
int no_passphrase(char*, int, int, void*) { return 0; }

// One block of a PEM text as PEM_read_bio hands it out, freed with the block.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;

  PemBlock() = default;
  // The pointers are filled by PEM_read_bio with library-allocated buffers and freed by the
  // destructor, so copying is deleted: a copy would free them twice.
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

// Calls `visit` with every block of a PEM text, in order, until the text ends; a block that cannot be
// read throws `failure`.
template <typename Visit>
void for_each_pem_block(std::string_view pem, const char* failure, Visit&& visit) {
  // The BIO points into `pem`, which stays alive for the whole loop.
  auto bio = memory_bio(pem);
  // Cleared first so that a leftover error from an earlier call cannot be mistaken for this read's
  // end-of-input reason.
  ERR_clear_error();
  for (;;) {
    // A fresh block on each pass, so the previous block's buffers are freed before the next read.
    PemBlock block;
    if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1) {
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // PEM_read_bio reports running out of BEGIN lines as PEM_R_NO_START_LINE, so trailing text
      // without a block, or an input with no blocks at all, ends the loop quietly; callers decide
      // whether that is an error.
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) return;  // end of input
      throw Error(failure);
    }
    visit(block);
  }
}

// Every certificate of a PEM text, in order. Blocks of other types are skipped.
std::vector<X509Ptr> parse_certificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  for_each_pem_block(pem, "failed to parse certificate", [&certs](const PemBlock& block) {
    // Blocks under any other label are ignored here.
    if (std::strcmp(block.name, "CERTIFICATE") != 0) return;
    // d2i_X509 advances the pointer it is given, so a copy is passed and block.data stays intact
    // for the destructor.
    const unsigned char* p = block.data;
    X509Ptr cert(d2i_X509(nullptr, &p, block.length));
    if (!cert) {
      ERR_clear_error();
      throw Error("failed to parse certificate");
    }
    certs.push_back(std::move(cert));
  });
  // A text with no CERTIFICATE block at all gets the same message as a broken one.
  if (certs.empty()) throw Error("failed to parse certificate");
  return certs;
}

// The one private key of a PEM text (PKCS #8, PKCS #1 or SEC1); key blocks are counted first so that
// a second key is refused even when it is valid.
PkeyPtr parse_single_private_key(std::string_view pem) {
  std::size_t keys = 0;
  std::string key_block;
  for_each_pem_block(pem, "failed to parse PEM", [&](const PemBlock& block) {
    const std::string_view type(block.name);
    // Only these three labels count; an ENCRYPTED PRIVATE KEY block is skipped like any other
    // type, so a file holding only that gets the no-keys error.
    if (type != "PRIVATE KEY" && type != "RSA PRIVATE KEY" && type != "EC PRIVATE KEY") return;
    ++keys;
    // Re-encode the one block on its own so that loading it cannot pick another block.
    BioPtr out(BIO_new(BIO_s_mem()));
    // If allocation or re-encoding fails, key_block stays empty for a lone key, and the load below
    // then fails with the library's reason.
    if (out && PEM_write_bio(out.get(), block.name, block.header, block.data, block.length) > 0) {
      char* text = nullptr;
      long n = BIO_get_mem_data(out.get(), &text);
      key_block.assign(text, static_cast<std::size_t>(n));
    }
  });
  if (keys == 0) throw Error("The private key file contained no keys");
  if (keys > 1) throw Error("The private key file containsed multiple keys (it must only contain one)");
  auto key_bio = memory_bio(key_block);
  // PEM_read_bio_PrivateKey accepts all three labels; with no_passphrase, an encrypted PKCS #1 key
  // fails here instead of prompting.
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) throw Error(openssl_reason("failed to load the private key"));
  return key;
}

// ALPN selection callback. It walks the client's list and points `out` into `in` itself, so no
// storage of its own is needed.
int select_http_1_1(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                    unsigned int in_len, void*) {
  // The client's list: length-prefixed protocol names.
  for (unsigned int i = 0; i < in_len;) {
    unsigned int len = in[i];
    // A length byte that runs past the end stops the scan rather than reading beyond the buffer;
    // for example, in_len 5 with a first byte of 8 gives 0+1+8 > 5.
    if (i + 1 + len > in_len) break;
    std::string_view proto(reinterpret_cast<const char*>(in + i + 1), len);
    if (proto == ALPN_HTTP_1_1) {
      *out = in + i + 1;
      *out_len = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    // Steps over the length byte and the name; for the list 02 "h2" 08 "http/1.1" (in_len 12), i
    // goes from 0 to 3, and the match is found at i 3.
    i += 1 + len;
  }
  // Ends the handshake with the no_application_protocol alert.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Reads with raw POSIX calls in 16 KiB chunks until read returns 0; with_context attaches the path
// message to any OS error thrown inside.
std::string read_whole_file(const std::filesystem::path& path) {
  return with_context("failed to open file `" + path.string() + "`", [&] {
    // O_CLOEXEC keeps the descriptor from leaking into a child process started at the same time.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error();
    std::string text;
    char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        // A read interrupted by a signal is retried rather than reported.
        if (errno == EINTR) continue;
        // errno is saved before close, which may overwrite it.
        int err = errno;
        ::close(fd);
        throw_os_error(err);
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
  });
}

}  // namespace

namespace {

// Each list is in preference order; on the server, SSL_OP_CIPHER_SERVER_PREFERENCE makes this
// order win over the client's.
constexpr const char* TLS13_SUITES =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* TLS12_SUITES =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* TLS_GROUPS = "X25519:P-256:P-384";

}  // namespace

void apply_tls_policy(SSL_CTX* context) {
  // The setters are chained with ||, so the first refusal skips the rest and one message covers
  // all three.
  if (SSL_CTX_set_ciphersuites(context, TLS13_SUITES) != 1 ||
      SSL_CTX_set_cipher_list(context, TLS12_SUITES) != 1 || SSL_CTX_set1_groups_list(context, TLS_GROUPS) != 1) {
    throw Error("The TLS library refused the program's cipher suites");
  }
}

// Both inputs are parsed before any context exists, so malformed PEM throws without building
// anything.
TlsContextPtr build_tls_server_context(std::string_view cert_pem, std::string_view key_pem) {
  auto certs = parse_certificates(cert_pem);
  auto key = parse_single_private_key(key_pem);

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  apply_tls_policy(ctx);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Applies to any later key load through this context, so none of them can prompt on a terminal.
  SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Clears stale errors so that openssl_reason below reports only what these calls queued.
  ERR_clear_error();
  if (SSL_CTX_use_certificate(ctx, certs.front().get()) != 1) {
    throw Error(openssl_reason("the certificate was refused"));
  }
  // Certificates after the first become the chain sent after the leaf, in file order; add1 takes
  // its own reference, so the vector may free its pointers on return.
  for (std::size_t i = 1; i < certs.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, certs[i].get()) != 1) {
      throw Error(openssl_reason("a chain certificate was refused"));
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) throw Error(openssl_reason("the private key was refused"));
  // Runs after both certificate and key are installed, because it compares the installed key with
  // the installed certificate.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    throw Error(openssl_reason("the private key does not match the certificate"));
  }
  SSL_CTX_set_alpn_select_cb(ctx, select_http_1_1, nullptr);
  return context;
}

namespace {

// Decides by the name's form: a2i_IPADDRESS parses only IPv4 or IPv6 text, and its result is freed
// at once because only that decision is needed.
bool covers_name(X509* cert, const std::string& name) {
  // An address is matched against the certificate's IP entries, never its DNS names.
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
  if (address != nullptr) {
    ASN1_OCTET_STRING_free(address);
    return X509_check_ip_asc(cert, name.c_str(), 0) == 1;
  }
  // A failed a2i_IPADDRESS may leave an error queued; clearing it keeps it out of a later
  // openssl_reason.
  ERR_clear_error();
  // NO_PARTIAL_WILDCARDS lets `*.example.com` match `a.example.com` but refuses patterns such as
  // `a*.example.com`.
  return X509_check_host(cert, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

std::string rfc3339_of(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable time";
  char text[80];
  // ASN1_TIME_to_tm gives years since 1900 and zero-based months, hence the +1900 and +1; the
  // result reads like 2030-01-05T00:00:00Z.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace

void check_certificate_serves(std::string_view cert_pem, std::string_view domain,
                              const std::optional<std::string>& admin_domain) {
  // Only the first certificate is checked; chain certificates are parsed but not examined.
  auto certs = parse_certificates(cert_pem);
  X509* leaf = certs.front().get();
  // Names are checked in this order, so a problem with the main domain is reported before one with
  // the admin domain.
  std::vector<std::string> names{std::string(domain)};
  if (admin_domain) names.push_back(*admin_domain);
  for (const auto& name : names) {
    if (!covers_name(leaf, name)) throw Error("The TLS certificate does not cover the host name `" + name + "`");
  }
  const ASN1_TIME* not_after = X509_get0_notAfter(leaf);
  // X509_cmp_current_time returns a negative value when notAfter is not after now, and 0 on error,
  // so both count as expired.
  if (X509_cmp_current_time(not_after) <= 0) {
    throw Error("The TLS certificate expired at " + rfc3339_of(not_after));
  }
}

std::string read_tls_file(const std::filesystem::path& path) { return read_whole_file(path); }

TlsContextPtr load_tls_server_context(const std::filesystem::path& cert_file,
                                      const std::filesystem::path& key_file) {
  // The certificate file is read first, so its read error is the one reported when both files are
  // unreadable.
  std::string cert = read_whole_file(cert_file);
  std::string key = read_whole_file(key_file);
  return build_tls_server_context(cert, key);
}

TlsContextPtr build_tls_client_context(std::string_view ca_pem) {
  // An input with no certificate throws here, so a client context always has at least one trust
  // anchor.
  auto certs = parse_certificates(ca_pem);
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  apply_tls_policy(ctx);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // The context's own store, with no default paths loaded, so only the certificates added below
  // are trusted.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (auto& cert : certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      unsigned long err = ERR_peek_last_error();
      // A duplicate certificate in the file is tolerated; any other refusal fails.
      if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        throw Error(openssl_reason("a trusted certificate was refused"));
      }
      ERR_clear_error();
    }
  }
  // With no callback, a peer chain that does not verify against the store fails the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // ALPN wire format: one length byte (8), then the name, the same text as ALPN_HTTP_1_1.
  static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
  return context;
}

TlsContextPtr load_tls_client_context(const std::filesystem::path& ca_file) {
  return build_tls_client_context(read_whole_file(ca_file));
}

}  // namespace sarovel::http
