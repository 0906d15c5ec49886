/*
 * Turns one stored JSON value into a C++ value, or into the sentence that says why it can't be.
 * Each `read` gives nullopt on success and the error text otherwise, and checks the kind before
 * touching its target, so a refused scalar leaves the old value there.
 */
#include "scheduler/stored_readers.h"

#include <limits>

#include "base/strcat.h"

namespace zorvi::scheduler::stored {

using Kind = StoredValue::Kind;

std::string invalid_type(StoredValue value, std::string_view expected) {
  return base::cat("invalid type: ", value.describe(), ", expected ", expected);
}

std::string invalid_value(StoredValue value, std::string_view expected) {
  return base::cat("invalid value: ", value.describe(), ", expected ", expected);
}

std::string duplicate_field(std::string_view key) { return base::cat("duplicate field `", key, "`"); }

Error read(StoredValue value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out.assign(value.string());
  return std::nullopt;
}

Error read(StoredValue value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.boolean();
  return std::nullopt;
}

namespace {

template <class T>
Error read_unsigned(StoredValue value, T& out, std::string_view name) {
  // The number has the right type but is out of range, so this test comes before the next one,
  // which would call it an invalid type.
  if (value.kind() == Kind::Negative) return invalid_value(value, name);
  if (value.kind() != Kind::Unsigned) return invalid_type(value, name);
  // For u8, 255 passes and 256 is refused; without this check the cast would wrap 256 to 0.
  if (value.unsigned_value() > std::numeric_limits<T>::max()) return invalid_value(value, name);
  out = static_cast<T>(value.unsigned_value());
  return std::nullopt;
}

}  // namespace

Error read(StoredValue value, std::uint8_t& out) { return read_unsigned(value, out, "u8"); }
Error read(StoredValue value, std::uint32_t& out) { return read_unsigned(value, out, "u32"); }

Error read(StoredValue value, std::vector<std::uint8_t>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  out.clear();
  out.reserve(value.size());
  for (StoredValue e = value.first(); e.valid(); e = e.next()) {
    std::uint8_t d = 0;
    // The first bad element ends the read, with the earlier ones left in `out`: [1, 300] leaves
    // {1}.
    if (auto error = read(e, d)) return error;
    out.push_back(d);
  }
  return std::nullopt;
}

}  // namespace zorvi::scheduler::stored
