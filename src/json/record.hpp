#pragma once

// Declarative records over the strict reader: describe a record's fields once and get its object and
// array forms, the unknown/missing/duplicate member messages, positions, member paths and its writer.
//
//   struct Ports { std::uint16_t https; ... };
//   const json::Record<Ports>& describe(std::type_identity<Ports>) {   // in Ports' namespace
//     static const json::Record<Ports> record{"struct Ports", {json::field<&Ports::https>("https"), ...}};
//     return record;
//   }
//
// With `describe` declared, `json::Codec<Ports>` exists, so a Ports member of another record, a
// std::vector<Ports> or a std::optional<Ports> are read and written without further code.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace sarovel::json {

// How values of one type are read and written: `static T read(Reader&)` and
// `static void write(Writer&, const T&)`. Specialise it for your own value types.
template <typename T>
struct Codec;

// Map keys: `static K parse(Reader&, std::string_view name)` (fail with reader.fail_at_member) and
// `static std::string text(const K&)`.
template <typename K>
struct KeyCodec;

template <typename T>
struct Field {
  std::string_view name;
  void (*read)(Reader&, T&);
  void (*write)(Writer&, const T&);
  // Absent members are refused with "missing field"; std::optional members may be absent (read as
  // empty) and are written as null.
  bool required;
};

enum class UnknownMembers { refuse, skip };

template <typename T>
struct Record {
  // The expecting text of invalid-type messages ("struct Instance"); the array form's length message
  // adds " with N elements".
  std::string_view expecting;
  std::vector<Field<T>> fields;
  UnknownMembers unknown = UnknownMembers::refuse;
  // A member the record itself skips in the object form: the tag of an internally tagged choice, which
  // the caller reads first (with Reader::mark/reset) to pick the variant's record.
  std::string_view tag = {};
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no fields" for no names.
std::string expected_names(std::span<const std::string_view> names);

// Data errors at the last member name: "unknown field `x`, expected ...", "unknown variant `x`, expected
// ...", "duplicate field `x`".
[[noreturn]] void fail_unknown_field(Reader& reader, std::string_view name,
                                     std::span<const std::string_view> expected);
[[noreturn]] void fail_unknown_variant(Reader& reader, std::string_view name,
                                       std::span<const std::string_view> expected);
[[noreturn]] void fail_duplicate_field(Reader& reader, std::string_view name);
// "missing field `x`" at the current position (just after the closing brace).
[[noreturn]] void fail_missing_field(Reader& reader, std::string_view name);

namespace detail {

template <typename>
struct MemberPointer;
template <typename C, typename M>
struct MemberPointer<M C::*> {
  using Class = C;
  using Member = M;
};

template <typename T>
inline constexpr bool is_optional = false;
template <typename U>
inline constexpr bool is_optional<std::optional<U>> = true;

// Runs `read` with the member name prepended to the path of any error it throws.
template <typename F>
void with_member_path(std::string_view name, F&& read) {
  try {
    read();
  } catch (ReadError& e) {
    e.prepend_member(name);
    throw;
  }
}

template <typename F>
void with_index_path(std::size_t index, F&& read) {
  try {
    read();
  } catch (ReadError& e) {
    e.prepend_index(index);
    throw;
  }
}

}  // namespace detail

// A field read and written by the member type's Codec.
template <auto Member>
constexpr auto field(std::string_view name) {
  using Traits = detail::MemberPointer<decltype(Member)>;
  using C = typename Traits::Class;
  using M = typename Traits::Member;
  return Field<C>{name, [](Reader& r, C& obj) { obj.*Member = Codec<M>::read(r); },
                  [](Writer& w, const C& obj) { Codec<M>::write(w, obj.*Member); }, !detail::is_optional<M>};
}

template <typename T>
std::vector<std::string_view> field_names(const Record<T>& record) {
  std::vector<std::string_view> names;
  names.reserve(record.fields.size());
  for (const auto& f : record.fields) names.push_back(f.name);
  return names;
}

template <typename T>
void read_record_into(Reader& r, const Record<T>& record, T& out) {
  const auto& fields = record.fields;
  if (r.peek() == Token::object) {
    r.begin_object(record.expecting);
    std::uint64_t seen = 0;
    while (auto key = r.next_member()) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != *key) ++i;
      if (i == fields.size()) {
        if ((!record.tag.empty() && *key == record.tag) || record.unknown == UnknownMembers::skip) {
          r.skip();
          continue;
        }
        const auto names = field_names(record);
        fail_unknown_field(r, *key, names);
      }
      if (seen & (std::uint64_t{1} << i)) fail_duplicate_field(r, fields[i].name);
      seen |= std::uint64_t{1} << i;
      detail::with_member_path(fields[i].name, [&] { fields[i].read(r, out); });
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!(seen & (std::uint64_t{1} << i)) && fields[i].required) fail_missing_field(r, fields[i].name);
    }
    return;
  }
  if (r.peek() == Token::array) {
    r.begin_array(record.expecting);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!r.next_element()) {
        r.fail_data("invalid length " + std::to_string(i) + ", expected " + std::string(record.expecting) +
                    " with " + std::to_string(fields.size()) +
                    (fields.size() == 1 ? " element" : " elements"));
      }
      detail::with_index_path(i, [&] { fields[i].read(r, out); });
    }
    r.end_exact_array();
    return;
  }
  r.fail_invalid_type(record.expecting);
}

template <typename T>
T read_record(Reader& r, const Record<T>& record) {
  T out{};
  read_record_into(r, record, out);
  return out;
}

// Writes the members of `value` in field order into the object the writer has open.
template <typename T>
void write_record_members(Writer& w, const Record<T>& record, const T& value) {
  for (const auto& f : record.fields) {
    w.key(f.name);
    f.write(w, value);
  }
}

template <typename T>
void write_record(Writer& w, const Record<T>& record, const T& value) {
  w.begin_object();
  write_record_members(w, record, value);
  w.end_object();
}

// A whole document holding one value: white space may surround it, anything else after it fails with
// "trailing characters".
template <typename T>
T read_document(std::string_view text) {
  Reader r(text);
  T value = Codec<T>::read(r);
  r.finish();
  return value;
}

template <typename T>
std::string write_document(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  return w.take();
}

// ---- Codecs of the common value types ----

template <>
struct Codec<std::string> {
  static std::string read(Reader& r) { return r.string(); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r) { return r.boolean(); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::uint16_t> {
  static std::uint16_t read(Reader& r) { return r.u16(); }
  static void write(Writer& w, std::uint16_t v) { w.u64(v); }
};

template <>
struct Codec<std::uint32_t> {
  static std::uint32_t read(Reader& r) { return r.u32(); }
  static void write(Writer& w, std::uint32_t v) { w.u64(v); }
};

template <>
struct Codec<std::uint64_t> {
  static std::uint64_t read(Reader& r) { return r.u64(); }
  static void write(Writer& w, std::uint64_t v) { w.u64(v); }
};

// Any JSON value, kept as a free value.
template <>
struct Codec<nlohmann::json> {
  static nlohmann::json read(Reader& r) { return r.value(); }
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

// File-system paths are JSON strings; a path that is not UTF-8 cannot be written ("path contains invalid
// UTF-8 characters").
template <>
struct Codec<std::filesystem::path> {
  static std::filesystem::path read(Reader& r);
  static void write(Writer& w, const std::filesystem::path& v);
};

template <typename U>
struct Codec<std::optional<U>> {
  static std::optional<U> read(Reader& r) {
    if (r.consume_null()) return std::nullopt;
    return Codec<U>::read(r);
  }
  static void write(Writer& w, const std::optional<U>& v) {
    if (v) {
      Codec<U>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <typename U>
struct Codec<std::vector<U>> {
  static std::vector<U> read(Reader& r) {
    std::vector<U> out;
    r.begin_array("a sequence");
    while (r.next_element()) {
      detail::with_index_path(out.size(), [&] { out.push_back(Codec<U>::read(r)); });
    }
    return out;
  }
  static void write(Writer& w, const std::vector<U>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<U>::write(w, item);
    w.end_array();
  }
};

// A JSON object keyed by K. A name given twice keeps the later value.
template <typename K, typename V>
struct Codec<std::map<K, V>> {
  static std::map<K, V> read(Reader& r) {
    std::map<K, V> out;
    r.begin_object("a map");
    while (auto name = r.next_member()) {
      std::string label(*name);
      detail::with_member_path(label, [&] {
        K key = KeyCodec<K>::parse(r, *name);
        out.insert_or_assign(std::move(key), Codec<V>::read(r));
      });
    }
    return out;
  }
  static void write(Writer& w, const std::map<K, V>& v) {
    w.begin_object();
    for (const auto& [key, item] : v) {
      w.key(KeyCodec<K>::text(key));
      Codec<V>::write(w, item);
    }
    w.end_object();
  }
};

// Records: any type with a `describe(std::type_identity<T>)` found by argument-dependent lookup.
template <typename T>
requires requires { describe(std::type_identity<T>{}); }
struct Codec<T> {
  static T read(Reader& r) { return read_record(r, describe(std::type_identity<T>{})); }
  static void write(Writer& w, const T& v) { write_record(w, describe(std::type_identity<T>{}), v); }
};

}  // namespace sarovel::json
