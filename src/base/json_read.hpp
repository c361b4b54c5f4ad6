#pragma once
// Strict JSON reading for every record the program keeps or receives.
//
// `parse_strict` refuses a key given twice in one object, anything but white space after the
// value, and objects or arrays nested more than 64 deep. `Obj` reads fields with exact types: an
// integer field refuses a fraction or a value out of its range (nlohmann's own get<int64_t>
// silently wraps), a text field refuses a number, and so on. Error texts name the field; they never
// quote the text that was read.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::json {

using Json = nlohmann::ordered_json;

// How deeply objects and arrays may nest; no record comes near it.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses one JSON value. Duplicate keys, invalid text, trailing text and nesting deeper than
// `kMaxJsonDepth` are errors.
std::expected<Json, std::string> parse_strict(std::string_view text);

// The hash under which `parse_strict`'s duplicate check files an object's key. It is seeded once
// per process, so keys worked out offline to share one slot are scattered here.
std::uint32_t key_hash(std::string_view key);

// Thrown inside the reading layer only; `read_record` and friends turn it into an error value.
struct ReadError {
  std::string message;
};

class Obj;

template <class T>
concept Record = requires(const Obj& o) {
  { T::read(o) } -> std::same_as<T>;
};

// A short description of a JSON value's type, as used in error texts ("a string", "null", ...).
std::string_view type_name(const Json& v);

// Quotes a key or path for an error text, cut to a sane length, control characters dropped.
std::string quote_name(std::string_view name);

template <class T>
T read_value(const Json& v, const std::string& path);

// A JSON object being read; `path` names it in error texts ("" for the top level).
class Obj {
 public:
  Obj(const Json& v, std::string path);

  const std::string& path() const { return path_; }
  const Json& json() const { return *v_; }

  // The value under `key`, or nullptr when the key is absent.
  const Json* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }

  // Required and not null.
  template <class T>
  T req(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) throw ReadError{"missing field " + quote_name(field_path(key))};
    return read_value<T>(*v, field_path(key));
  }

  // Absent or null gives none.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return read_value<T>(*v, field_path(key));
  }

  // Absent gives the default; a null is a value of the wrong type.
  template <class T>
  T or_default(std::string_view key, T fallback) const {
    const Json* v = find(key);
    if (v == nullptr) return fallback;
    return read_value<T>(*v, field_path(key));
  }

  std::string field_path(std::string_view key) const;

 private:
  const Json* v_;
  std::string path_;
};

[[noreturn]] void type_mismatch(const Json& v, std::string_view expected, const std::string& path);

template <class T>
struct ValueReader;

template <>
struct ValueReader<bool> {
  static bool read(const Json& v, const std::string& path) {
    if (!v.is_boolean()) type_mismatch(v, "a boolean", path);
    return v.get<bool>();
  }
};

template <>
struct ValueReader<std::string> {
  static std::string read(const Json& v, const std::string& path) {
    if (!v.is_string()) type_mismatch(v, "a string", path);
    return v.get<std::string>();
  }
};

template <>
struct ValueReader<double> {
  static double read(const Json& v, const std::string& path) {
    if (!v.is_number()) type_mismatch(v, "a number", path);
    return v.get<double>();
  }
};

template <>
struct ValueReader<Json> {
  static Json read(const Json& v, const std::string&) { return v; }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct ValueReader<T> {
  static T read(const Json& v, const std::string& path) {
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (!std::in_range<T>(n)) throw ReadError{"integer out of range for " + quote_name(path)};
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (!std::in_range<T>(n)) throw ReadError{"integer out of range for " + quote_name(path)};
      return static_cast<T>(n);
    }
    type_mismatch(v, "an integer", path);
  }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static std::vector<T> read(const Json& v, const std::string& path) {
    if (!v.is_array()) type_mismatch(v, "an array", path);
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      out.push_back(read_value<T>(v[i], path + "[" + std::to_string(i) + "]"));
    }
    return out;
  }
};

template <class T>
struct ValueReader<std::map<std::string, T>> {
  static std::map<std::string, T> read(const Json& v, const std::string& path) {
    if (!v.is_object()) type_mismatch(v, "an object", path);
    std::map<std::string, T> out;
    for (const auto& [key, item] : v.items()) {
      out.emplace(key, read_value<T>(item, path.empty() ? key : path + "." + key));
    }
    return out;
  }
};

template <class T>
struct ValueReader<std::optional<T>> {
  static std::optional<T> read(const Json& v, const std::string& path) {
    if (v.is_null()) return std::nullopt;
    return read_value<T>(v, path);
  }
};

template <Record T>
struct ValueReader<T> {
  static T read(const Json& v, const std::string& path) { return T::read(Obj(v, path)); }
};

template <class T>
T read_value(const Json& v, const std::string& path) {
  return ValueReader<T>::read(v, path);
}

// Reads an already parsed value as T.
template <class T>
std::expected<T, std::string> read_json(const Json& v) {
  try {
    return read_value<T>(v, "");
  } catch (const ReadError& e) {
    return std::unexpected(e.message);
  }
}

// Parses text strictly and reads it as T.
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return read_json<T>(*parsed);
}

// An optional value as JSON, none as null.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Compact and pretty (two-space) forms. Invalid UTF-8 in texts is replaced, never thrown.
std::string dump_compact(const Json& v);
std::string dump_pretty(const Json& v);

}  // namespace vm::json
