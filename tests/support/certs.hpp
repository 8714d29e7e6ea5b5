#pragma once

// Throwaway certificate authorities and leaf certificates for tests, made with OpenSSL in memory and
// written out as PEM files on request.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sarovel::testing {

enum class KeyType { ec_p256, rsa_2048 };

struct LeafOptions {
  std::vector<std::string> dns_names;     // subjectAltName DNS entries; the first is also the CN
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries ("127.0.0.1", "::1")
  KeyType key_type = KeyType::ec_p256;
  // Validity relative to now; a negative end makes an expired certificate.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
};

struct CertPair {
  std::string cert_pem;   // the leaf certificate alone
  std::string chain_pem;  // the leaf followed by its issuer (what a server loads)
  std::string key_pem;    // PKCS #8 private key
};

struct CertFiles {
  std::filesystem::path cert;  // the chain
  std::filesystem::path key;
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Sarovel Test CA", KeyType key_type = KeyType::ec_p256);
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;

  const std::string& cert_pem() const;
  const std::string& key_pem() const;

  CertPair issue(const LeafOptions& options) const;
  // A leaf for localhost and 127.0.0.1.
  CertPair issue_localhost() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fresh private key in PKCS #8 PEM, not tied to any certificate.
std::string make_private_key_pem(KeyType key_type = KeyType::ec_p256);

// Writes `<dir>/<name>.crt` (the chain) and `<dir>/<name>.key`, mode 0600; returns their paths.
CertFiles write_cert_files(const std::filesystem::path& dir, const std::string& name, const CertPair& pair);
void write_text_file(const std::filesystem::path& path, const std::string& text);

// A temporary directory for certificate files, removed with everything in it when the object goes.
class CertDir {
 public:
  CertDir();
  ~CertDir();
  CertDir(const CertDir&) = delete;
  CertDir& operator=(const CertDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace sarovel::testing
