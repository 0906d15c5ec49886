#pragma once
// Typed reads of stored values, failing with the JSON reader's own sentences (the same as the
// command arguments' readers give): "invalid type: string \"x\", expected u32" and the like.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/stored_json.h"

namespace zorvi::scheduler::stored {

using Error = std::optional<std::string>;

std::string invalid_type(StoredValue value, std::string_view expected);
std::string invalid_value(StoredValue value, std::string_view expected);
std::string duplicate_field(std::string_view key);

Error read(StoredValue value, std::string& out);
Error read(StoredValue value, bool& out);
Error read(StoredValue value, std::uint8_t& out);
Error read(StoredValue value, std::uint32_t& out);
Error read(StoredValue value, std::vector<std::uint8_t>& out);

// null is none.
template <class T>
Error read_nullable(StoredValue value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T v{};
  if (auto e = read(value, v)) return e;
  out = std::move(v);
  return std::nullopt;
}

}  // namespace zorvi::scheduler::stored
