/*
 * Gives the record layer its out-of-line helpers: the list of accepted names used in refusal
 * messages, and the unknown, duplicate and missing field failures, which pass their message to the
 * Reader's noreturn failure functions to get position and category. It also holds the path codec.
 */
#include "json/record.hpp"

#include "core/error.hpp"
#include "json/utf8.hpp"

namespace sarovel::json {

std::string expected_names(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  // Quoted names joined by count, e.g. {"a","b","c"} gives "one of `a`, `b`, `c`".
  switch (names.size()) {
    case 0:
      return "there are no fields";
    case 1:
      return quoted(names[0]);
    case 2:
      return quoted(names[0]) + " or " + quoted(names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(names[i]);
      }
      return out;
    }
  }
}

void fail_unknown_field(Reader& reader, std::string_view name, std::span<const std::string_view> expected) {
  // Without this branch an empty list would produce "expected there are no fields".
  if (expected.empty())
    reader.fail_at_member("unknown field `" + std::string(name) + "`, there are no fields");
  reader.fail_at_member("unknown field `" + std::string(name) + "`, expected " + expected_names(expected));
}

void fail_unknown_variant(Reader& reader, std::string_view name, std::span<const std::string_view> expected) {
  reader.fail_data("unknown variant `" + std::string(name) + "`, expected " + expected_names(expected));
}

void fail_duplicate_field(Reader& reader, std::string_view name) {
  reader.fail_at_member("duplicate field `" + std::string(name) + "`");
}

void fail_missing_field(Reader& reader, std::string_view name) {
  reader.fail_data("missing field `" + std::string(name) + "`");
}

std::filesystem::path Codec<std::filesystem::path>::read(Reader& r) {
  return std::filesystem::path(r.string());
}

void Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& v) {
  // Checked before writing, so the error names the path rather than giving the writer's generic
  // UTF-8 message.
  if (!is_valid_utf8(v.native())) throw Error("path contains invalid UTF-8 characters");
  w.string(v.native());
}

}  // namespace sarovel::json
