/*
 * Reads JSON values as strings, booleans and numbers, or gives an error text that says what was
 * found and what was expected. The readers check the JSON type first, and the integer ones then
 * check the range. Failures go through invalid_type() or invalid_value(), which both use
 * describe() for the value that was found. Strings and floating point numbers are shortened there,
 * so a large input does not produce an equally large message.
 */
#include "platform/record_reader.h"

#include <charconv>
#include <cstdio>

#include "base/strcat.h"
#include "platform/quoted_text.h"

namespace zorvi::platform {

namespace json_reader {

namespace {

// Strings are quoted and escaped the way the messages show them: control characters as \u{..}.
std::string quoted(const std::string& whole) {
  // Shortened before escaping, so the limit counts characters of the input and no escape is cut in
  // half. The "..." of a shortened text lands inside the quotes.
  const std::string text = quoted_excerpt(whole);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The `continue` in each case moves on to the next character of the outer loop; only unlisted
    // bytes reach the code below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    unsigned code = 0;
    if (c < 0x20 || c == 0x7f) {
      code = c;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      code = static_cast<unsigned char>(text[++i]);  // C1 control characters
    } else {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
  }
  out.push_back('"');
  return out;
}

// The shortest text that reads back as the same number, never in exponent form, and always with
// a decimal point so that it cannot be taken for an integer.
std::string float_text(double value) {
  // Fixed form can be long: the largest double has 309 digits before the point.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return base::cat(value);
  std::string text(buf, end);
  // 3.0 is first written as "3" and becomes "3.0", while "0.5" stays. The letters in the set keep
  // "inf" and "nan" from getting a suffix.
  if (text.find_first_of(".ein") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// Arrays and objects are named by kind only; their contents are not put into the message.
std::string describe(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case OrderedJson::value_t::number_integer: return base::cat("integer `", value.get<std::int64_t>(), "`");
    case OrderedJson::value_t::number_unsigned: return base::cat("integer `", value.get<std::uint64_t>(), "`");
    // 1e300 takes 301 digits in fixed form, so the number is shortened like any other text.
    case OrderedJson::value_t::number_float: return "floating point `" + quoted_excerpt(float_text(value.get<double>())) + "`";
    case OrderedJson::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
    case OrderedJson::value_t::array: return "sequence";
    case OrderedJson::value_t::object: return "map";
    case OrderedJson::value_t::binary: return "byte array";
    case OrderedJson::value_t::discarded: break;
  }
  return "unit value";
}

std::string invalid_type(const OrderedJson& value, std::string_view expected) {
  return base::cat("invalid type: ", describe(value), ", expected ", expected);
}

// For a value of the right JSON type that is out of range; invalid_type() is for the wrong type.
std::string invalid_value(const OrderedJson& value, std::string_view expected) {
  return base::cat("invalid value: ", describe(value), ", expected ", expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return base::cat("invalid length ", length, ", expected ", expected);
}

std::string missing_field(std::string_view field) { return base::cat("missing field `", field, "`"); }

// Two names give "`a` or `b`", three give "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return base::cat("`", names[0], "`");
    case 2: return base::cat("`", names[0], "` or `", names[1], "`");
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += base::cat("`", names[i], "`");
  }
  return out;
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  return base::cat("unknown variant `", variant, "`, expected ", one_of(expected));
}

}  // namespace json_reader

ReadResult<std::string> ValueReader<std::string>::read(const OrderedJson& value) {
  if (!value.is_string()) return std::unexpected(json_reader::invalid_type(value, expecting));
  return value.get_ref<const std::string&>();
}

ReadResult<bool> ValueReader<bool>::read(const OrderedJson& value) {
  if (!value.is_boolean()) return std::unexpected(json_reader::invalid_type(value, expecting));
  return value.get<bool>();
}

ReadResult<double> ValueReader<double>::read(const OrderedJson& value) {
  // Integers are accepted too, so 3 reads as 3.0; beyond 2^53 they may be rounded.
  if (!value.is_number()) return std::unexpected(json_reader::invalid_type(value, expecting));
  return value.get<double>();
}

namespace detail {

// The unsigned case comes first because is_number_integer() is true for unsigned values as well,
// and a large one read as int64 would turn negative. With a range of -128 to 127, 200 is an
// invalid value, while 3.0 is an invalid type. The unsigned branch does not test `min`, so it
// relies on `min` being at most 0.
ReadResult<std::int64_t> read_signed(const OrderedJson& value, std::int64_t min, std::int64_t max, std::string_view expecting) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) return std::unexpected(json_reader::invalid_value(value, expecting));
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < min || v > max) return std::unexpected(json_reader::invalid_value(value, expecting));
    return v;
  }
  return std::unexpected(json_reader::invalid_type(value, expecting));
}

ReadResult<std::uint64_t> read_unsigned(const OrderedJson& value, std::uint64_t max, std::string_view expecting) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > max) return std::unexpected(json_reader::invalid_value(value, expecting));
    return v;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // The sign is tested before the cast: -1 would become 2^64 - 1 and pass when `max` is the
    // largest uint64.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return std::unexpected(json_reader::invalid_value(value, expecting));
    return static_cast<std::uint64_t>(v);
  }
  return std::unexpected(json_reader::invalid_type(value, expecting));
}

}  // namespace detail

}  // namespace zorvi::platform
