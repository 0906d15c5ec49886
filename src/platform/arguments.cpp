#include "platform/arguments.h"

namespace zorvi::platform {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return base::fmt(kInvalidArgs, key, command, detail);
}

std::expected<const OrderedJson*, std::string> argument_value(const platform::CommandRequest& request,
                                                              std::string_view command, std::string_view key) {
  const auto* body = std::get_if<OrderedJson>(&request.body);
  if (body == nullptr) return std::unexpected(invalid_args(key, command, base::fmt(kBytesPayload, command, key)));
  // A body that is not an object has no keys at all.
  if (!body->is_object()) return nullptr;
  for (auto it = body->begin(); it != body->end(); ++it)
    if (it.key() == key) return &it.value();
  return nullptr;
}

}  // namespace zorvi::platform
