/*
 * Builds and reads the text forms of identifiers, digests, tokens and timestamps.
 * parse_uuid_reason is the one UUID parser. Uuid::parse turns its reason into an Error, try_parse
 * into an empty optional, and the json codecs into a reader failure, so all four accept the same
 * forms. Output goes through the lower-case HEX table, which is also the only alphabet
 * is_sha256_hex accepts, so sha256_hex results pass that check.
 */
#include "config/ids.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <ctime>

#include "core/text.hpp"
#include "core/error.hpp"
#include "platform/random.hpp"

namespace sarovel::config {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// The prefix must be given in lower case, since only the text's characters are folded; "URN:UUID:"
// matches as well.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (ascii_lower(c) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Parses the UUID text forms; returns the reason on failure.
std::optional<std::string> parse_uuid_reason(std::string_view text, std::array<std::uint8_t, 16>& out) {
  std::string_view body = text;
  std::size_t offset = 0;
  // The URN prefix is matched before the brace, so "urn:uuid:{...}" keeps its braces and then
  // fails on length.
  if (starts_with_ignoring_case(body, "urn:uuid:")) {
    offset = 9;
  } else if (!body.empty() && body.front() == '{') {
    // Only the trailing brace is removed here. The leading one goes with the shared prefix removal
    // below.
    if (body.back() != '}' || body.size() < 2) return "invalid UUID: unmatched brace";
    offset = 1;
    body.remove_suffix(1);
  }
  body.remove_prefix(offset);
  std::size_t digits = 0;
  // Lengths are measured after the prefix and braces are removed, so a braced hyphenated form has
  // 36 characters here.
  if (body.size() == 32) {
    for (std::size_t i = 0; i < 32; ++i) {
      if (hex_digit_value(body[i]) < 0) {
        // Positions are 1-based in the full text: in "{g...", the g is at position 2.
        return "invalid UUID character `" + std::string(1, body[i]) + "` at position " +
               std::to_string(offset + i + 1);
      }
    }
    if (offset != 0) return "invalid UUID: the braced and URN forms must be hyphenated";
  } else if (body.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      // Hyphens sit at 8, 13, 18 and 23, splitting the digits 8-4-4-4-12. A hex digit where a
      // hyphen belongs, or a hyphen where a digit belongs, is a layout error; any other character
      // is a bad-character error.
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place ? body[i] == '-' : hex_digit_value(body[i]) >= 0) continue;
      if (hex_digit_value(body[i]) >= 0 || body[i] == '-') {
        return "invalid UUID group layout: expected 8-4-4-4-12 hexadecimal digits";
      }
      return "invalid UUID character `" + std::string(1, body[i]) + "` at position " +
             std::to_string(offset + i + 1);
    }
  } else {
    // The length reported is that of the whole text, prefix and braces included.
    return "invalid UUID length " + std::to_string(text.size()) +
           ": expected 32 hexadecimal digits or the hyphenated 8-4-4-4-12 form";
  }
  // Hyphens give -1 and are skipped, so both forms decode the same way. Each even digit sets a
  // byte's high nibble and the next digit fills its low nibble, so "0a" gives 0x0a. Exactly 32
  // digits were checked above, which fills all 16 bytes.
  for (char c : body) {
    const int v = hex_digit_value(c);
    if (v < 0) continue;
    if (digits % 2 == 0) {
      out[digits / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      out[digits / 2] |= static_cast<std::uint8_t>(v);
    }
    ++digits;
  }
  return std::nullopt;
}

Uuid Uuid::random_v4() {
  std::array<std::uint8_t, 16> bytes{};
  platform::fill_random(std::as_writable_bytes(std::span(bytes)));
  // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to 10, the layout of a
  // random version 4 UUID. The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

Uuid Uuid::parse(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto reason = parse_uuid_reason(text, bytes)) throw Error(std::move(*reason));
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::try_parse(std::string_view text) noexcept {
  try {
    std::array<std::uint8_t, 16> bytes{};
    if (parse_uuid_reason(text, bytes)) return std::nullopt;
    return Uuid(bytes);
  } catch (...) {
    return std::nullopt;
  }
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving digit groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(HEX[bytes_[i] >> 4]);
    out.push_back(HEX[bytes_[i] & 0xF]);
  }
  return out;
}

bool Uuid::is_nil() const noexcept {
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    // Only a broken crypto library gets here; there is no digest to give.
    throw Error("SHA-256 computation failed");
  }
  // length is 32 for SHA-256, which gives 64 characters.
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string random_hex_token() {
  std::array<std::byte, 32> bytes{};
  platform::fill_random(bytes);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_sha256_hex(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string format_rfc3339(const std::timespec& moment) {
  std::tm tm{};
  const std::time_t seconds = moment.tv_sec;
  gmtime_r(&seconds, &tm);
  char buffer[32];
  // strftime returns 0 when the text does not fit, and that gives an empty string. A normal result
  // is 20 characters.
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buffer, n);
}

std::string now_rfc3339() {
  std::timespec now{};
  // Uses wall-clock time, so stamps follow any change to the system clock.
  clock_gettime(CLOCK_REALTIME, &now);
  return format_rfc3339(now);
}

}  // namespace sarovel::config

std::size_t std::hash<sarovel::config::Uuid>::operator()(const sarovel::config::Uuid& id) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  // Combines both 8-byte halves in host byte order. Multiplying the second half keeps equal halves
  // from cancelling to zero.
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

namespace sarovel::json {

config::Uuid Codec<config::Uuid>::read(Reader& r) {
  const std::string_view text = r.string_view("a formatted UUID string");
  std::array<std::uint8_t, 16> bytes{};
  // Shares the parser with Uuid::parse, so JSON accepts the same forms, and the reason becomes the
  // reader's data failure.
  if (auto reason = config::parse_uuid_reason(text, bytes)) r.fail_data(std::move(*reason));
  return config::Uuid(bytes);
}

config::Uuid KeyCodec<config::Uuid>::parse(Reader& r, std::string_view name) {
  std::array<std::uint8_t, 16> bytes{};
  // Object member names are parsed the same way, but failures are reported at the member rather
  // than at a value.
  if (auto reason = config::parse_uuid_reason(name, bytes)) r.fail_at_member(std::move(*reason));
  return config::Uuid(bytes);
}

}  // namespace sarovel::json
