/*
 * Validates and decodes UTF-8, with sequence_length as the one judge of a well-formed sequence: it
 * accepts a lead byte only when enough continuation bytes follow, and it refuses overlong,
 * surrogate and above-U+10FFFF forms. is_valid_utf8 walks the text by those lengths.
 * next_code_point decodes one sequence, or yields U+FFFD and moves one byte. Counting and trimming
 * step through next_code_point, so they never fail on bad bytes.
 */
#include "json/utf8.hpp"

#include <cstdint>

namespace sarovel::json {

namespace {

// Length of the well-formed sequence starting at text[i], or 0.
std::size_t sequence_length(std::string_view text, std::size_t i) noexcept {
  // Requires i < text.size(). Lead bytes 0x80 to 0xC1 (continuation bytes and overlong two-byte
  // leads) and 0xF5 upward fall through to the final 0.
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  // Each left test runs before the cont calls it guards, so a sequence cut short by the end of the
  // text returns 0 instead of reading past it.
  const std::size_t left = text.size() - i;
  auto cont = [&](std::size_t k) { return (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
  const std::size_t n = sequence_length(text, i);
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto c = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F);
  };
  char32_t cp;
  switch (n) {
    case 1:
      cp = b0;
      break;
    case 2:
      // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, that is U+00E9.
      cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | c(1);
      break;
    case 3:
      cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (c(1) << 6) | c(2);
      break;
    case 4:
      cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
      break;
    default:
      ++i;
      return U'\uFFFD';
  }
  i += n;
  return cp;
}

std::size_t count_code_points(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) next_code_point(text, i);
  return count;
}

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Leading white space advances begin. After that, end moves just past each non-white code point,
// so trailing white space is dropped and an all-white text gives an empty view. Invalid bytes
// decode to U+FFFD, which is not white space, so they stay. Example: "  a b " gives "a b".
std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    const char32_t cp = next_code_point(text, i);
    if (!is_unicode_white_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace sarovel::json
