#pragma once
// Reads JSON values into typed values and records, failing with the JSON reader's own sentences:
// "invalid type: integer `5`, expected a string", "missing field `kind`",
// "unknown variant `Item`, expected `item` or `separator`", "invalid length 2, expected ...".
// Records are read from their object form or, by position, from an array.
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace zorvi::platform {


template <class T>
using ReadResult = std::expected<T, std::string>;

namespace json_reader {

// What a value is, as the messages name it: "null", "boolean `true`", "integer `-5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const OrderedJson& value);

std::string invalid_type(const OrderedJson& value, std::string_view expected);
std::string invalid_value(const OrderedJson& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" ("there are no variants" for none).
std::string one_of(std::span<const std::string_view> names);

}  // namespace json_reader

// ValueReader<T>::read(value) and ValueReader<T>::expecting for every type an argument or a
// record field may have. A record type provides `static ReadResult<T> read_json(const OrderedJson&)`.
template <class T>
struct ValueReader;

template <class T>
concept JsonRecord = requires(const OrderedJson& v) {
  { T::read_json(v) } -> std::same_as<ReadResult<T>>;
};

template <JsonRecord T>
struct ValueReader<T> {
  static ReadResult<T> read(const OrderedJson& value) { return T::read_json(value); }
};

template <>
struct ValueReader<std::string> {
  static constexpr std::string_view expecting = "a string";
  static ReadResult<std::string> read(const OrderedJson& value);
};

template <>
struct ValueReader<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static ReadResult<bool> read(const OrderedJson& value);
};

namespace detail {
ReadResult<std::int64_t> read_signed(const OrderedJson& value, std::int64_t min, std::int64_t max, std::string_view expecting);
ReadResult<std::uint64_t> read_unsigned(const OrderedJson& value, std::uint64_t max, std::string_view expecting);
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else return "u64";
}
}  // namespace detail

// Integers never accept floating-point values ("floating point `1.0`" is not an integer).
template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
struct ValueReader<T> {
  static constexpr std::string_view expecting = detail::integer_name<T>();
  static ReadResult<T> read(const OrderedJson& value) {
    if constexpr (std::is_signed_v<T>) {
      auto v = detail::read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expecting);
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    } else {
      auto v = detail::read_unsigned(value, std::numeric_limits<T>::max(), expecting);
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    }
  }
};

// Any number, integers included.
template <>
struct ValueReader<double> {
  static constexpr std::string_view expecting = "f64";
  static ReadResult<double> read(const OrderedJson& value);
};

// null is nothing; anything else is read as T.
template <class T>
struct ValueReader<std::optional<T>> {
  static ReadResult<std::optional<T>> read(const OrderedJson& value) {
    if (value.is_null()) return std::optional<T>{};
    auto inner = ValueReader<T>::read(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static constexpr std::string_view expecting = "a sequence";
  static ReadResult<std::vector<T>> read(const OrderedJson& value) {
    if (!value.is_array()) return std::unexpected(json_reader::invalid_type(value, expecting));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto item = ValueReader<T>::read(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

// Any JSON value, taken as it is.
template <>
struct ValueReader<OrderedJson> {
  static ReadResult<OrderedJson> read(const OrderedJson& value) { return value; }
};

// How a field behaves when its key is absent (or, in the array form, its element is missing).
enum class Absent {
  Fails,        // "missing field `x`" (array form: "invalid length")
  TakeDefault,  // keeps the value of a default-constructed record, in both forms
};

// A record read field by field. Keys other than the fields' are skipped whatever their values;
// fields of std::optional type are nothing when absent from an object.
//
//   static const auto reader = RecordReader<TasksSettings>("TasksSettings")
//       .field("launchAtLogin", &TasksSettings::launch_at_login);
//   return reader.read(value);
template <class T>
class RecordReader {
 public:
  explicit RecordReader(std::string name) : name_(std::move(name)) {}

  template <class F>
  RecordReader&& field(std::string key, F T::*member, Absent absent = Absent::Fails) && {
    fields_.push_back(Field{std::move(key), absent, is_optional<F>::value, [member](const OrderedJson& v, T& out) -> std::optional<std::string> {
                              auto read = ValueReader<F>::read(v);
                              if (!read) return std::move(read.error());
                              out.*member = std::move(*read);
                              return std::nullopt;
                            }});
    return std::move(*this);
  }

  // Accepts the object form only (no positional array).
  RecordReader&& object_only() && {
    object_only_ = true;
    return std::move(*this);
  }

  // "struct <name>"
  std::string expecting() const { return "struct " + name_; }

  ReadResult<T> read(const OrderedJson& value) const {
    T out{};
    if (value.is_object()) return read_object(value, std::move(out));
    if (value.is_array() && !object_only_) return read_array(value, std::move(out));
    return std::unexpected(json_reader::invalid_type(value, expecting()));
  }

 private:
  template <class F>
  struct is_optional : std::false_type {};
  template <class F>
  struct is_optional<std::optional<F>> : std::true_type {};
  struct Field {
    std::string key;
    Absent absent;
    bool optional;
    std::function<std::optional<std::string>(const OrderedJson&, T&)> assign;
  };

  ReadResult<T> read_object(const OrderedJson& value, T out) const {
    std::vector<bool> seen(fields_.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].key != it.key()) continue;
        if (auto error = fields_[i].assign(it.value(), out)) return std::unexpected(std::move(*error));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i] || fields_[i].optional || fields_[i].absent == Absent::TakeDefault) continue;
      return std::unexpected(json_reader::missing_field(fields_[i].key));
    }
    return out;
  }

  ReadResult<T> read_array(const OrderedJson& value, T out) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i >= value.size()) {
        if (fields_[i].absent == Absent::TakeDefault) continue;
        return std::unexpected(json_reader::invalid_length(i, with_elements()));
      }
      if (auto error = fields_[i].assign(value[i], out)) return std::unexpected(std::move(*error));
    }
    if (value.size() > fields_.size())
      return std::unexpected(json_reader::invalid_length(value.size(), "fewer elements in array"));
    return out;
  }

  std::string with_elements() const {
    return expecting() + " with " + std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements");
  }

  std::string name_;
  bool object_only_ = false;
  std::vector<Field> fields_;
};

// A record whose kind is named by a tag key inside its object ("kind": "item"). Each variant reads
// the same object (the tag key is skipped as an unknown key).
template <class T>
class TaggedReader {
 public:
  using VariantRead = std::function<ReadResult<T>(const OrderedJson&)>;

  TaggedReader(std::string name, std::string tag) : name_(std::move(name)), tag_(std::move(tag)) {}

  TaggedReader&& variant(std::string name, VariantRead read) && {
    variants_.push_back({std::move(name), std::move(read)});
    return std::move(*this);
  }

  std::string expecting() const { return "internally tagged enum " + name_; }

  ReadResult<T> read(const OrderedJson& value) const {
    if (!value.is_object()) return std::unexpected(json_reader::invalid_type(value, expecting()));
    auto tag = value.find(tag_);
    if (tag == value.end()) return std::unexpected(json_reader::missing_field(tag_));
    if (!tag->is_string()) return std::unexpected(json_reader::invalid_type(*tag, "variant identifier"));
    const auto& kind = tag->template get_ref<const std::string&>();
    for (const auto& v : variants_)
      if (v.name == kind) return v.read(value);
    std::vector<std::string_view> names;
    names.reserve(variants_.size());
    for (const auto& v : variants_) names.push_back(v.name);
    return std::unexpected(json_reader::unknown_variant(kind, names));
  }

 private:
  struct Variant {
    std::string name;
    VariantRead read;
  };
  std::string name_;
  std::string tag_;
  std::vector<Variant> variants_;
};

}  // namespace zorvi::platform
