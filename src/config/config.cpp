/*
 * Reads, checks and renders the manager configuration. load_config reads the size-limited file,
 * deserialize_config maps its members onto Config through the field tables of the describe
 * overloads, and validate_config then applies the value rules in a fixed order. The last of those
 * rules is parse_public_jwk, which uses base64url_decode for the key coordinates. The address
 * classes wrap inet_pton and inet_ntop, and the json Codec specialisations at the end let the
 * field tables read and write addresses as strings. management_url and port_range_to_value build
 * views of a Config that has already been loaded.
 */
#include "config/config.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "config/ids.hpp"
#include "config/storage.hpp"
#include "core/error.hpp"

namespace sarovel::config {

// ---- addresses ----

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise, so the text is
  // copied first.
  const std::string z(text);
  IpAddress out;
  // IPv4 is tried first and fills only the first 4 bytes. The other 12 stay zero, so the defaulted
  // equality finds two equal IPv4 addresses equal. Success is a return of 1; both 0 and -1 fall
  // through.
  if (::inet_pton(AF_INET, z.c_str(), out.bytes_.data()) == 1) return out;
  if (::inet_pton(AF_INET6, z.c_str(), out.bytes_.data()) == 1) {
    out.v6_ = true;
    return out;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  // The buffer fits the longest IPv6 text and starts zeroed, so a failed inet_ntop gives an empty
  // string rather than stray bytes.
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buffer, sizeof buffer);
  return buffer;
}

bool IpAddress::is_loopback() const noexcept {
  if (!v6_) return bytes_[0] == 127;
  static constexpr std::array<std::uint8_t, 16> LOOPBACK = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == LOOPBACK;
}

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  // Copied for the NUL terminator that inet_pton needs. Only dotted decimal is accepted here,
  // never IPv6 text.
  const std::string z(text);
  Ipv4Address out;
  if (::inet_pton(AF_INET, z.c_str(), out.octets_.data()) == 1) return out;
  return std::nullopt;
}

std::string Ipv4Address::to_string() const {
  char buffer[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, octets_.data(), buffer, sizeof buffer);
  return buffer;
}

// ---- records ----

const json::Record<PortRange>& describe(std::type_identity<PortRange>) {
  // Built on the first call and kept. The field order is the order in which members are written,
  // and the names are the JSON member names.
  static const json::Record<PortRange> record{
      "struct PortRange", {json::field<&PortRange::start>("start"), json::field<&PortRange::end>("end")}};
  return record;
}

const json::Record<TlsFiles>& describe(std::type_identity<TlsFiles>) {
  static const json::Record<TlsFiles> record{
      "struct TlsFiles", {json::field<&TlsFiles::cert>("cert"), json::field<&TlsFiles::key>("key")}};
  return record;
}

const json::Record<Config>& describe(std::type_identity<Config>) {
  static const json::Record<Config> record{"struct Config",
                                           {
                                               json::field<&Config::schema>("schema"),
                                               json::field<&Config::domain>("domain"),
                                               json::field<&Config::admin_domain>("admin_domain"),
                                               json::field<&Config::admin_bind>("admin_bind"),
                                               json::field<&Config::public_bind>("public_bind"),
                                               json::field<&Config::admin_port>("admin_port"),
                                               json::field<&Config::https_ports>("https_ports"),
                                               json::field<&Config::backend_ports>("backend_ports"),
                                               json::field<&Config::relay_ports>("relay_ports"),
                                               json::field<&Config::media_ports>("media_ports"),
                                               json::field<&Config::media_block>("media_block"),
                                               json::field<&Config::max_instances>("max_instances"),
                                               json::field<&Config::tls>("tls"),
                                               json::field<&Config::development>("development"),
                                               json::field<&Config::public_ip>("public_ip"),
                                               json::field<&Config::server_sha256>("server_sha256"),
                                               json::field<&Config::token_hash>("token_hash"),
                                               json::field<&Config::public_jwk>("public_jwk"),
                                           }};
  return record;
}

std::string serialize_config(const Config& config) { return json::write_document(config); }

Config deserialize_config(std::string_view text) { return json::read_document<Config>(text); }

PortRange deserialize_port_range(json::Reader& reader) { return json::Codec<PortRange>::read(reader); }

TlsFiles deserialize_tls_files(json::Reader& reader) { return json::Codec<TlsFiles>::read(reader); }

Config load_config(const std::filesystem::path& data_dir) {
  // Parsing comes before validation, so a file with wrong types fails with the reader's message
  // before any value rule is checked.
  const std::string text = read_limited_file(data_dir / CONFIG_FILE, CONFIG_FILE_LIMIT);
  Config config = deserialize_config(text);
  validate_config(config);
  return config;
}

// ---- validation ----

bool is_dns_hostname(std::string_view text) noexcept {
  // 253 is the longest name allowed overall, and each label must have 1–63 characters. An empty
  // label is refused, as in "a..b" or the trailing dot of "a.b.".
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // When no further dot is found, the rest of the text is the last label.
    const std::string_view label =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      // Upper-case letters are refused: the text must equal its lower-case form.
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

namespace {

// Both ranges are inclusive, so {1000,2000} and {2000,3000} overlap at port 2000.
bool overlaps(const PortRange& a, const PortRange& b) { return b.end >= a.start && a.end >= b.start; }

bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

}  // namespace

void validate_config(const Config& c) {
  if (c.schema != SCHEMA_VERSION) throw Error("Unsupported configuration schema");
  if (!is_dns_hostname(c.domain))
    throw Error("Use a plain DNS hostname or IPv4 address, without a scheme, path or port");
  if (c.admin_domain && !is_dns_hostname(*c.admin_domain)) throw Error("Invalid management hostname");
  if (c.admin_port < 1024) throw Error("Management port must be unprivileged");
  if (c.max_instances == 0 || c.max_instances > INSTANCE_LIMIT_MAX)
    throw Error("Instance limit must be 1–128");
  if (c.media_block < 16 || c.media_block > 1000) throw Error("Media block must be 16–1000 ports");
  // The four pools are checked in this order. Each pair is compared once, because j starts after
  // i, and the admin port must lie outside every pool.
  const PortRange* pools[] = {&c.https_ports, &c.backend_ports, &c.relay_ports, &c.media_ports};
  for (std::size_t i = 0; i < 4; ++i) {
    const PortRange& pool = *pools[i];
    if (pool.start < 1024 || pool.end < pool.start) throw Error("Invalid port pool");
    if (pool.start <= c.admin_port && c.admin_port <= pool.end)
      throw Error("Management port overlaps an instance pool");
    for (std::size_t j = i + 1; j < 4; ++j) {
      if (overlaps(pool, *pools[j])) throw Error("Port pools must not overlap");
    }
  }
  // Counted in 32 bits, with end >= start already ensured above. A pool from 40000 to 40099 holds
  // 100 ports, so it passes for any media_block of at most 100.
  if (static_cast<std::uint32_t>(c.media_ports.end) - c.media_ports.start + 1 < c.media_block) {
    throw Error("Media pool is too small");
  }
  if (c.relay_ports.end > 65533) throw Error("Native relay ports must be at most 65533");
  if (!is_sha256_hex(c.server_sha256)) throw Error("Invalid SHA-256 pin");
  if (!is_sha256_hex(c.token_hash)) throw Error("Invalid SHA-256 pin");
  if (c.development) {
    // The admin listener may be loopback in either family (127.x or ::1). The public listener is
    // IPv4 and must start with 127.
    if (!c.admin_bind.is_loopback() || c.public_bind.octets()[0] != 127) {
      throw Error("Development listeners must be loopback-only");
    }
    if (!is_loopback_host(c.domain)) throw Error("Development hostname must be localhost");
    if (c.admin_domain && !is_loopback_host(*c.admin_domain)) {
      throw Error("Development management hostname must be loopback");
    }
  } else if (!c.tls) {
    throw Error("HTTPS certificate and key are required");
  }
  // Runs last, so every other rule is reported first. It throws on any key that is not a public
  // P-256 key.
  parse_public_jwk(c.public_jwk);
}

std::string base64url_decode(std::string_view text) {
  // Maps the URL-safe alphabet to 0–63. Any other character gives -1, including "+" and "/".
  auto symbol_value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  const std::size_t n = text.size();
  // The whole text is checked before any decoding starts. The first bad character is reported with
  // its offset, and nothing partial is returned.
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (symbol_value(c) >= 0) continue;
    if (c == '=') {
      // Well-formed trailing padding (one or two "=" closing the last quantum) is refused as padding;
      // a "=" anywhere else is just an invalid symbol.
      const std::size_t pad = n - i;
      bool all_pad = true;
      for (std::size_t k = i; k < n; ++k) all_pad = all_pad && text[k] == '=';
      // For "AA==", i is 2 and pad is 2, so the padding message is thrown. For "A=B" the "=" is
      // not all padding, so the invalid-symbol message follows instead.
      if (all_pad && n % 4 == 0 && (pad == 1 || pad == 2)) throw Error("Invalid padding");
    }
    throw Error("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                std::to_string(i) + ".");
  }
  // A single leftover symbol carries only 6 bits, which is less than a byte, so lengths such as 5
  // are refused. Remainders of 2 and 3 symbols give one and two final bytes.
  if (n % 4 == 1) throw Error("Invalid input length: " + std::to_string(n));
  std::string out;
  out.reserve(n * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // Older bits shift off the top of the 32-bit accumulator. Only the low 12 bits are ever read,
    // because bits never exceeds 12 before a byte is taken.
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over must be zero, or two different texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // For "AR" the 12 bits are 000000 010001. The byte 0x01 is emitted, and the leftover 0001 is
    // not zero, so the text is refused. "AQ" leaves 0000 and decodes to the same byte.
    throw Error("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text.back())) +
                ", offset " + std::to_string(n - 1) + ".");
  }
  return out;
}

void parse_public_jwk(const nlohmann::json& key) {
  constexpr const char* NOT_P256 = "Expected a public P-256 platform key";
  // Every refusal of the key's shape shares one message; only coordinate problems get their own.
  if (!key.is_object()) throw Error(NOT_P256);
  auto member_is = [&](const char* name, const char* value) {
    const auto it = key.find(name);
    // A member of another JSON type, such as a number, counts as not matching.
    return it != key.end() && it->is_string() && it->get_ref<const std::string&>() == value;
  };
  if (!member_is("kty", "EC")) throw Error(NOT_P256);
  if (!member_is("crv", "P-256")) throw Error(NOT_P256);
  // A "d" member marks a private key and is refused whatever its value.
  if (key.contains("d")) throw Error(NOT_P256);
  for (const char* coordinate : {"x", "y"}) {
    const auto it = key.find(coordinate);
    if (it == key.end() || !it->is_string()) throw Error("Missing public key coordinate");
    // A P-256 coordinate is 32 bytes. Text that base64url_decode refuses throws the decoder's
    // message instead of this one.
    if (base64url_decode(it->get_ref<const std::string&>()).size() != 32) {
      throw Error("Invalid public key coordinate");
    }
  }
}

std::string management_url(const Config& config) {
  // admin_domain replaces domain when it is set, and the port is always written out.
  const std::string& host = config.admin_domain ? *config.admin_domain : config.domain;
  const std::string authority = host + ":" + std::to_string(config.admin_port);
  return std::string(config.tls ? "https" : "http") + "://" + authority;
}

nlohmann::json port_range_to_value(const PortRange& range) {
  return nlohmann::json{{"start", range.start}, {"end", range.end}};
}

}  // namespace sarovel::config

namespace sarovel::json {

config::IpAddress Codec<config::IpAddress>::read(Reader& r) {
  // Parsed with IpAddress::parse, so both IPv4 and IPv6 text are accepted in these members.
  const std::string_view text = r.string_view("IP address");
  auto address = config::IpAddress::parse(text);
  if (!address) r.fail_data("invalid IP address syntax");
  return *address;
}

config::Ipv4Address Codec<config::Ipv4Address>::read(Reader& r) {
  // Only IPv4 text passes, so an IPv6 address in this member is reported as invalid syntax.
  const std::string_view text = r.string_view("IPv4 address");
  auto address = config::Ipv4Address::parse(text);
  if (!address) r.fail_data("invalid IPv4 address syntax");
  return *address;
}

}  // namespace sarovel::json
