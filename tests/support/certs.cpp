/*
 * Builds a self-signed certificate authority and the leaf certificates it signs with OpenSSL,
 * keeping keys and certificates in memory and handing them out as PEM text. TestCa's constructor
 * makes a key, fills a certificate through new_cert and add_extension, signs it with that same key
 * and caches both PEMs. issue repeats these steps for a leaf signed by the CA key and appends the
 * CA PEM to form the chain. write_cert_files and write_text_file put the PEMs on disk with mode
 * 0600, and CertDir provides a temporary directory that is removed with its contents.
 */
#include "support/certs.hpp"


#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace sarovel::testing {

namespace {

// These deleters let unique_ptr free OpenSSL objects with their own free functions on every exit
// path, including when check throws.
struct KeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDel {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDel>;
using Cert = std::unique_ptr<X509, CertDel>;

// Every OpenSSL failure here becomes a std::runtime_error whose text starts with "certificate
// factory: ", so a failed setup stops the test.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate factory: ") + what);
}

// ec_p256 gets a P-256 curve key; any other KeyType gets a 2048-bit RSA key.
Key make_key(KeyType type) {
  EVP_PKEY* key = type == KeyType::ec_p256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  check(key != nullptr, "key generation failed");
  return Key(key);
}

// The key is written unencrypted, with no cipher and no passphrase, into a memory BIO. The text is
// copied out before BIO_free because data points into the BIO's own buffer.
std::string key_to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string cert_to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1, "certificate PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer and the subject so that the "keyid" and "hash" values can read
  // their keys. The subject must therefore already hold its public key when these calls run.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy of the extension, so the local one is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(const std::string& cn, std::chrono::seconds not_before, std::chrono::seconds not_after) {
  Cert cert(X509_new());
  // A version value of 2 means X.509 v3, which the extensions added later require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the random 128-bit serial positive when it is read as a DER
  // INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The offsets are seconds from now. The leaf defaults of -1 h and +24 h give a certificate valid
  // from an hour ago until a day ahead; a negative not_after gives one that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after.count()));
  // Only the CN is set here; the issuer name, the public key and the extensions are left to the
  // caller.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  return cert;
}

}  // namespace

struct TestCa::Impl {
  Key key;
  Cert cert;
  std::string cert_pem;
  std::string key_pem;
};

// The CA is self-signed: issuer equals subject, its own key signs it, and it is valid from an hour
// ago for 30 days.
TestCa::TestCa(const std::string& common_name, KeyType key_type) : impl_(std::make_unique<Impl>()) {
  impl_->key = make_key(key_type);
  impl_->cert = new_cert(common_name, -std::chrono::hours(1), std::chrono::hours(24 * 30));
  // The issuer name and public key come before the extensions because the subject_key_identifier
  // "hash" is computed from the public key already in the certificate.
  X509_set_issuer_name(impl_->cert.get(), X509_get_subject_name(impl_->cert.get()));
  X509_set_pubkey(impl_->cert.get(), impl_->key.get());
  add_extension(impl_->cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(impl_->cert.get(), impl_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(impl_->cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
  // Signing comes last, since any change after X509_sign would invalidate the signature.
  check(X509_sign(impl_->cert.get(), impl_->key.get(), EVP_sha256()) > 0, "CA signature");
  impl_->cert_pem = cert_to_pem(impl_->cert.get());
  impl_->key_pem = key_to_pem(impl_->key.get());
}

TestCa::~TestCa() = default;
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;

const std::string& TestCa::cert_pem() const { return impl_->cert_pem; }
const std::string& TestCa::key_pem() const { return impl_->key_pem; }

CertPair TestCa::issue(const LeafOptions& options) const {
  Key key = make_key(options.key_type);
  // The CN is the first DNS name, else the first IP address, else "leaf"; for example,
  // issue_localhost gets the CN "localhost".
  std::string cn = !options.dns_names.empty()     ? options.dns_names.front()
                   : !options.ip_addresses.empty() ? options.ip_addresses.front()
                                                   : "leaf";
  Cert cert = new_cert(cn, options.not_before, options.not_after);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  add_extension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  // "keyid" links the leaf to the CA through the subject key identifier that the constructor gave
  // the CA.
  add_extension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid");
  std::string san;
  for (const auto& d : options.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : options.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) add_extension(cert.get(), impl_->cert.get(), NID_subject_alt_name, san);
  // The leaf is signed with the CA's key, not its own.
  check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "leaf signature");
  CertPair pair;
  pair.cert_pem = cert_to_pem(cert.get());
  // The chain is the leaf PEM followed by the CA PEM, in that order.
  pair.chain_pem = pair.cert_pem + impl_->cert_pem;
  pair.key_pem = key_to_pem(key.get());
  return pair;
}

CertPair TestCa::issue_localhost() const {
  LeafOptions options;
  options.dns_names = {"localhost"};
  options.ip_addresses = {"127.0.0.1", "::1"};
  return issue(options);
}

std::string make_private_key_pem(KeyType key_type) { return key_to_pem(make_key(key_type).get()); }

// The file is truncated and rewritten, then closed before the check so that a failed flush also
// fails it; the mode becomes 0600 only after the writing.
void write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  check(out.good(), "writing a file");
  ::chmod(path.c_str(), 0600);
}

CertFiles write_cert_files(const std::filesystem::path& dir, const std::string& name, const CertPair& pair) {
  // For the name "server" this gives "<dir>/server.crt", which holds the chain, and
  // "<dir>/server.key".
  CertFiles files{dir / (name + ".crt"), dir / (name + ".key")};
  write_text_file(files.cert, pair.chain_pem);
  write_text_file(files.key, pair.key_pem);
  return files;
}

CertDir::CertDir() {
  // mkdtemp replaces the XXXXXX in place inside pattern's buffer, so the string itself becomes the
  // path of the new directory.
  std::string pattern = (std::filesystem::temp_directory_path() / "sarovel-certs-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
}

// Removal errors go into the error_code, so the destructor never throws.
CertDir::~CertDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace sarovel::testing
