#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace sarovel::config {

// A UUID as its 16 bytes. Ordering is byte order, which is the order of the lower-case text, so a
// std::map<Uuid, ...> walks instances in ascending id text order.
class Uuid {
 public:
  constexpr Uuid() = default;
  constexpr explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  static Uuid random_v4();

  // Accepts 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form between braces, or that
  // form after "urn:uuid:" in any letter case; digits of either case. Throws Error with the reason.
  static Uuid parse(std::string_view text);
  static std::optional<Uuid> try_parse(std::string_view text) noexcept;

  // 36 characters, lower case, hyphenated.
  std::string to_string() const;

  bool is_nil() const noexcept;
  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// 32 bytes from the kernel's random source as 64 lower-case hexadecimal characters.
std::string random_hex_token();

// Lower-case hexadecimal of arbitrary bytes.
std::string hex_lower(std::string_view bytes);

// True for exactly 64 characters of "0123456789abcdef".
bool is_sha256_hex(std::string_view text) noexcept;

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ (20 characters); sub-second parts are dropped.
std::string now_rfc3339();
// The same form for a given moment (seconds since 1970; fractions of a second are dropped).
std::string format_rfc3339(const std::timespec& moment);

}  // namespace sarovel::config

template <>
struct std::hash<sarovel::config::Uuid> {
  std::size_t operator()(const sarovel::config::Uuid& id) const noexcept;
};

namespace sarovel::json {

// UUIDs are JSON strings in any form Uuid::parse accepts; other JSON types name "a formatted UUID string".
template <>
struct Codec<config::Uuid> {
  static config::Uuid read(Reader& r);
  static void write(Writer& w, const config::Uuid& v) { w.string(v.to_string()); }
};

template <>
struct KeyCodec<config::Uuid> {
  static config::Uuid parse(Reader& r, std::string_view name);
  static std::string text(const config::Uuid& id) { return id.to_string(); }
};

}  // namespace sarovel::json
