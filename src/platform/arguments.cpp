/*
 * Finds a command's argument in the call body and words the failures, each wrapped with the key
 * and the command name.
 */
#include "platform/arguments.h"

namespace zorvi::platform::detail {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return base::fmt(kInvalidArgs, key, command, detail);
}

std::expected<const Json*, std::string> argument_value(const platform::CommandRequest& request,
                                                       std::string_view command, std::string_view key) {
  const auto* body = std::get_if<Json>(&request.body);
  if (body == nullptr) return std::unexpected(invalid_args(key, command, base::fmt(kBytesPayload, command, key)));
  // A body that is not an object has no keys at all.
  if (!body->is_object()) return nullptr;
  for (auto it = body->begin(); it != body->end(); ++it)
    if (it.key() == key) return &it.value();
  return nullptr;
}

}  // namespace zorvi::platform::detail

namespace zorvi::platform {

std::expected<void, std::string> refuse_repeated_fields(const CommandRequest& request, std::string_view command,
                                                        std::string_view key) {
  constexpr std::string_view kDuplicateField = "duplicate field `{}`";
  // For key "input" the prefix is "/input/": "/input/path" leaves "path", while
  // "/input/source/size" leaves "source/size" and is skipped as nested.
  const std::string prefix = base::cat("/", key, "/");
  for (const auto& pointer : request.repeated_keys) {
    if (!pointer.starts_with(prefix)) continue;
    std::string_view field = std::string_view(pointer).substr(prefix.size());
    if (field.find('/') != std::string_view::npos) continue;  // further in: that value's own business
    std::string name;
    // Undoes JSON Pointer escaping, where "~1" is a slash and "~0" a tilde, so "a~1b" becomes
    // "a/b". This must follow the nesting test above, or a slash within a name would look like a
    // deeper level.
    for (std::size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '~' && i + 1 < field.size()) {
        name.push_back(field[++i] == '1' ? '/' : '~');
      } else {
        name.push_back(field[i]);
      }
    }
    return std::unexpected(detail::invalid_args(key, command, base::fmt(kDuplicateField, name)));
  }
  return {};
}

}  // namespace zorvi::platform
