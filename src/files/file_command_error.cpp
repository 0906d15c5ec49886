/*
 * Wraps a result or an error in the reply envelope and converts sorted JSON to the ordered type
 * the command channel carries.
 */
#include "files/file_command_error.h"

namespace zorvi::files {

FileJson success_envelope(FileJson data) {
  FileJson out = FileJson::object();
  out["data"] = std::move(data);
  out["success"] = true;
  return out;
}

FileJson error_envelope(const FileCommandError& error) {
  FileJson out = FileJson::object();
  out["error"] = std::string(error.code);
  out["message"] = error.message;
  out["success"] = false;
  return out;
}

// Builds a new tree, recursing once per nesting level; `value` is left unchanged.
platform::OrderedJson to_reply_json(const FileJson& value) {
  switch (value.type()) {
    case FileJson::value_t::object: {
      platform::OrderedJson out = platform::OrderedJson::object();
      for (const auto& [key, member] : value.items()) out[key] = to_reply_json(member);  // already sorted
      return out;
    }
    case FileJson::value_t::array: {
      platform::OrderedJson out = platform::OrderedJson::array();
      for (const auto& element : value) out.push_back(to_reply_json(element));
      return out;
    }
    case FileJson::value_t::string: return value.get_ref<const std::string&>();
    case FileJson::value_t::boolean: return value.get<bool>();
    // Signed and unsigned stay apart so that a count above 9223372036854775807 is not forced
    // through a signed type.
    case FileJson::value_t::number_unsigned: return value.get<std::uint64_t>();
    case FileJson::value_t::number_integer: return value.get<std::int64_t>();
    case FileJson::value_t::number_float: return value.get<double>();
    // Null lands here, as would a binary or discarded value.
    default: return nullptr;
  }
}

}  // namespace zorvi::files
