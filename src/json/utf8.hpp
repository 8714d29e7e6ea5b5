#pragma once

#include <cstddef>
#include <string_view>

namespace sarovel::json {

bool is_valid_utf8(std::string_view text) noexcept;

// Decodes one scalar value starting at `text[i]` and advances `i`; invalid input yields U+FFFD and
// advances by one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) noexcept;

// Number of Unicode scalar values (invalid bytes count one each).
std::size_t count_code_points(std::string_view text) noexcept;

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// C0 and C1 controls: below U+0020 and U+007F to U+009F.
bool is_control(char32_t c) noexcept;

// `text` without Unicode white space at both ends.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace sarovel::json
