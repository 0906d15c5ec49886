// The deep-link service: the links this launch was started with, or the last one handed over.
#include "platform/builtins/builtin_call.h"

namespace zorvi::platform {

namespace {

void get_current(BuiltinCall& call) {
  auto* deep_link = call.app.services().deep_link;
  if (!deep_link) return call.reply().resolve(nullptr);
  auto current = deep_link->get_current();
  if (!current) return call.reply().reject(current.error());
  if (!*current) return call.reply().resolve(nullptr);
  call.reply().resolve(OrderedJson(**current));
}

constexpr BuiltinEntry kCommands[] = {
    {"get_current", get_current},
};

}  // namespace

BuiltinService deep_link_service() { return {"deep-link", kCommands}; }

}  // namespace zorvi::platform
