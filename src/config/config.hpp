#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace sarovel::config {

inline constexpr std::uint32_t SCHEMA_VERSION = 1;
inline constexpr std::uint64_t INSTANCE_LIMIT_MAX = 128;

// An IPv4 or IPv6 address. Text form: dotted decimal, or the standard compressed lower-case IPv6 text.
class IpAddress {
 public:
  IpAddress() = default;
  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;
  bool is_v4() const noexcept { return !v6_; }
  // 127.0.0.0/8, or exactly ::1 (an IPv4-mapped 127.x address is not loopback here).
  bool is_loopback() const noexcept;
  // Network-order bytes: 4 for IPv4, 16 for IPv6.
  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  bool v6_ = false;
};

// An IPv4 address in dotted decimal.
class Ipv4Address {
 public:
  Ipv4Address() = default;
  static std::optional<Ipv4Address> parse(std::string_view text);
  std::string to_string() const;
  const std::array<std::uint8_t, 4>& octets() const noexcept { return octets_; }
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;

 private:
  std::array<std::uint8_t, 4> octets_{};
};

// An inclusive port range.
struct PortRange {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// The PEM certificate chain and private key of the management listener and the port forwarders.
struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
  friend bool operator==(const TlsFiles&, const TlsFiles&) = default;
};

// The manager configuration of manager.json; members in file order.
struct Config {
  std::uint32_t schema = SCHEMA_VERSION;
  std::string domain;
  std::optional<std::string> admin_domain;
  IpAddress admin_bind;
  Ipv4Address public_bind;
  std::uint16_t admin_port = 0;
  PortRange https_ports;
  PortRange backend_ports;
  PortRange relay_ports;
  PortRange media_ports;
  std::uint16_t media_block = 0;
  std::uint64_t max_instances = 0;
  std::optional<TlsFiles> tls;
  bool development = false;
  std::optional<Ipv4Address> public_ip;
  std::string server_sha256;
  std::string token_hash;
  nlohmann::json public_jwk;
  friend bool operator==(const Config&, const Config&) = default;
};

const json::Record<PortRange>& describe(std::type_identity<PortRange>);
const json::Record<TlsFiles>& describe(std::type_identity<TlsFiles>);
const json::Record<Config>& describe(std::type_identity<Config>);

// The bytes of manager.json: two-space indentation, members in field order, absent optional members as
// null, no final line end. Fails only on a TLS path that is not UTF-8.
std::string serialize_config(const Config& config);
// Parses manager.json text (form and types only).
Config deserialize_config(std::string_view text);
PortRange deserialize_port_range(json::Reader& reader);
TlsFiles deserialize_tls_files(json::Reader& reader);

// Reads <data_dir>/manager.json (limit CONFIG_FILE_LIMIT), parses and validates it.
Config load_config(const std::filesystem::path& data_dir);

// Checks a Config in a fixed order; throws the first failure's message.
void validate_config(const Config& config);
bool is_dns_hostname(std::string_view text) noexcept;
// Requires a public P-256 key: an object with kty "EC", crv "P-256", no "d", and base64url "x" and "y"
// of 32 bytes each.
void parse_public_jwk(const nlohmann::json& key);
// Decodes unpadded base64url (RFC 4648 section 5); throws the decoder's message.
std::string base64url_decode(std::string_view text);

// The console address: "https" with TLS files, else "http"; "://", admin_domain or domain, ":" and
// admin_port.
std::string management_url(const Config& config);

// {"end": .., "start": ..} as a free value.
nlohmann::json port_range_to_value(const PortRange& range);

}  // namespace sarovel::config

namespace sarovel::json {

template <>
struct Codec<config::IpAddress> {
  static config::IpAddress read(Reader& r);
  static void write(Writer& w, const config::IpAddress& v) { w.string(v.to_string()); }
};

template <>
struct Codec<config::Ipv4Address> {
  static config::Ipv4Address read(Reader& r);
  static void write(Writer& w, const config::Ipv4Address& v) { w.string(v.to_string()); }
};

}  // namespace sarovel::json
