// The webview service: which webviews exist, in which windows.
#include "platform/builtins/builtin_call.h"

namespace zorvi::platform {

namespace {

void get_all_webviews(BuiltinCall& call) {
  OrderedJson out = OrderedJson::array();
  for (const auto& w : call.app.windows())
    for (const auto& v : w->webview_labels()) out.push_back(OrderedJson{{"label", v}, {"windowLabel", w->label()}});
  call.reply().resolve(out);
}

constexpr BuiltinEntry kCommands[] = {
    {"get_all_webviews", get_all_webviews},
};

}  // namespace

BuiltinService webview_service() { return {"webview", kCommands}; }

}  // namespace zorvi::platform
