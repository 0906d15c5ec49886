// The window service: queries and operations on the calling window, or on the window named by
// `label` when the grant that admitted the call covers that window too.
#include "base/strcat.h"
#include "platform/builtins/builtin_call.h"
#include "platform/quoted_text.h"
#include "platform/record_reader.h"

namespace zorvi::platform {

namespace {

constexpr std::string_view kWindowNotFound = "window not found";
// {} the full command name as called, then the target label.
constexpr std::string_view kNotAllowedOnWindow = "Command {} not allowed by ACL on window {}";

// Logical pixels, as set_size and set_min_size hand them on; the size queries answer in physical
// ones.
struct SizeArg {
  double width = 0;
  double height = 0;
  static ReadResult<SizeArg> read_json(const OrderedJson& value) {
    // Built on the first call and shared by later ones, so reading a value does not set up the
    // fields again.
    static const auto reader =
        RecordReader<SizeArg>("Size").field("width", &SizeArg::width).field("height", &SizeArg::height);
    return reader.read(value);
  }
};

struct PositionArg {
  double x = 0;
  double y = 0;
  static ReadResult<PositionArg> read_json(const OrderedJson& value) {
    static const auto reader =
        RecordReader<PositionArg>("Position").field("x", &PositionArg::x).field("y", &PositionArg::y);
    return reader.read(value);
  }
};

// Whether one of the grants that admitted the call also names `label`.
bool grants_cover(const BuiltinCall& call, const std::string& label) {
  // One match in any grant is enough, among its window globs or its webview globs; with no grants
  // the answer is false.
  for (const auto* grant : call.grants) {
    for (const auto& glob : grant->windows)
      if (glob.matches(label)) return true;
    for (const auto& glob : grant->webviews)
      if (glob.matches(label)) return true;
  }
  return false;
}

// The window the call acts on; nullptr when the call has been answered with a failure.
std::shared_ptr<Window> target_window(BuiltinCall& call) {
  // Two layers: the outer one fails when the argument cannot be read, the inner one is empty when
  // the page left `label` out.
  auto label = read_optional_argument<std::string>(call.request, call.command(), "label");
  if (!label) {
    call.reply().reject(label.error());
    return nullptr;
  }
  const std::string& caller = call.request.caller.window_label;
  // A call without `label` acts on the window it came from.
  std::string target = label->value_or(caller);
  // The grants are consulted only for another window. A page in "main" naming "settings" needs a
  // glob that matches "settings"; naming "main" gives the same result as no label. This comes
  // before the lookup, so a page without the grant gets the same refusal whether or not the window
  // exists.
  if (target != caller && !grants_cover(call, target)) {
    // The command is held without its prefix, so the full name is put together again, for example
    // "plugin:window|set_size".
    call.reply().reject(base::fmt(kNotAllowedOnWindow, base::cat("plugin:", call.service, "|", call.command()),
                                  quoted_excerpt(target)));
    return nullptr;
  }
  // The shared pointer keeps the window object alive until the handler is done with it.
  auto window = call.app.get_window(target);
  // An allowed label may still name no window; the null returned then keeps the rule that null
  // means already answered.
  if (!window) call.reply().reject(kWindowNotFound);
  return window;
}

OrderedJson size_json(const PhysicalSize& s) { return OrderedJson{{"width", s.width}, {"height", s.height}}; }
OrderedJson position_json(const PhysicalPosition& p) { return OrderedJson{{"x", p.x}, {"y", p.y}}; }

// Sizes and positions here are physical pixels; scaleFactor lets the page convert them, so a width
// of 3840 at factor 2 is 1920 logical.
OrderedJson monitor_json(const Monitor& m) {
  return OrderedJson{{"name", m.name},
                     {"size", size_json(m.size)},
                     {"position", position_json(m.position)},
                     {"workArea", {{"position", position_json(m.work_area_position)}, {"size", size_json(m.work_area_size)}}},
                     {"scaleFactor", m.scale_factor}};
}

// For results that need turning into JSON first: `map` runs only on success, and a failure passes
// its message on unchanged.
template <class T, class F>
void answer_mapped(ReplyHandle& reply, const std::expected<T, std::string>& result, F map) {
  if (!result) return reply.reject(result.error());
  reply.resolve(map(*result));
}

// A window operation or query without arguments of its own.
#define WINDOW_CALL(name, expr)                    \
  void name(BuiltinCall& call) {                   \
    auto w = target_window(call);                  \
    if (!w) return;                                \
    expr;                                          \
  }

// Each line makes a handler that stops when target_window returned null, since the call is
// answered by then. The expression therefore always sees a valid `w` and must itself answer
// through call.reply().
WINDOW_CALL(show, answer_status(call.reply(), w->show()))
WINDOW_CALL(hide, answer_status(call.reply(), w->hide()))
WINDOW_CALL(close, answer_status(call.reply(), w->close()))
WINDOW_CALL(set_focus, answer_status(call.reply(), w->set_focus()))
WINDOW_CALL(unminimize, answer_status(call.reply(), w->unminimize()))
WINDOW_CALL(is_visible, answer_status(call.reply(), w->is_visible()))
WINDOW_CALL(is_focused, answer_status(call.reply(), w->is_focused()))
WINDOW_CALL(is_minimized, answer_status(call.reply(), w->is_minimized()))
WINDOW_CALL(is_always_on_top, answer_status(call.reply(), w->is_always_on_top()))
WINDOW_CALL(scale_factor, answer_status(call.reply(), w->scale_factor()))
WINDOW_CALL(title, call.reply().resolve(w->title()))
WINDOW_CALL(inner_size, answer_mapped(call.reply(), w->inner_size(), size_json))
WINDOW_CALL(outer_size, answer_mapped(call.reply(), w->outer_size(), size_json))
WINDOW_CALL(outer_position, answer_mapped(call.reply(), w->outer_position(), position_json))
WINDOW_CALL(current_monitor, answer_mapped(call.reply(), w->current_monitor(), [](const std::optional<Monitor>& m) {
              // Having no current monitor is a success with null, not a failure; a page must
              // expect both shapes.
              return m ? monitor_json(*m) : OrderedJson(nullptr);
            }))
WINDOW_CALL(primary_monitor, answer_mapped(call.reply(), w->primary_monitor(), [](const std::optional<Monitor>& m) {
              return m ? monitor_json(*m) : OrderedJson(nullptr);
            }))
WINDOW_CALL(available_monitors, answer_mapped(call.reply(), w->available_monitors(), [](const std::vector<Monitor>& ms) {
              // Starting from an array makes an empty list reach the page as [] rather than null.
              OrderedJson out = OrderedJson::array();
              for (const auto& m : ms) out.push_back(monitor_json(m));
              return out;
            }))
#undef WINDOW_CALL

void set_always_on_top(BuiltinCall& call) {
  // The window is settled before `value` is read, so a refused or unknown label is what the page
  // hears about even if the value is bad too. The other setters keep this order.
  auto w = target_window(call);
  if (!w) return;
  ZORVI_BUILTIN_ARG(call, on, bool, "value");
  answer_status(call.reply(), w->set_always_on_top(on));
}

// Takes logical pixels while inner_size and outer_size answer physical ones: 800 asked for at
// scale factor 2 stands for 1600 physical, so a size read back must be divided by the factor
// before it is set again.
void set_size(BuiltinCall& call) {
  auto w = target_window(call);
  if (!w) return;
  ZORVI_BUILTIN_ARG(call, size, SizeArg, "value");
  answer_status(call.reply(), w->set_size(LogicalSize{size.width, size.height}));
}

// null takes the minimum away.
void set_min_size(BuiltinCall& call) {
  auto w = target_window(call);
  if (!w) return;
  ZORVI_BUILTIN_ARG(call, size, std::optional<SizeArg>, "value");
  // An empty optional is passed on as such; a size of 0 by 0 would be a minimum, not the absence
  // of one.
  if (!size) return answer_status(call.reply(), w->set_min_size(std::nullopt));
  answer_status(call.reply(), w->set_min_size(LogicalSize{size->width, size->height}));
}

// Logical coordinates, unlike the physical ones outer_position answers; convert by the scale
// factor before feeding one into the other.
void set_position(BuiltinCall& call) {
  auto w = target_window(call);
  if (!w) return;
  ZORVI_BUILTIN_ARG(call, position, PositionArg, "value");
  answer_status(call.reply(), w->set_position(LogicalPosition{position.x, position.y}));
}

// Acts on no single window, so it skips target_window: `label` is not read, and the labels of all
// the application's windows are returned whichever window asks.
void get_all_windows(BuiltinCall& call) {
  OrderedJson labels = OrderedJson::array();
  for (const auto& w : call.app.windows()) labels.push_back(w->label());
  call.reply().resolve(labels);
}

// Pairs the name a page calls with its handler; a new handler can be called only once it is listed
// here.
constexpr BuiltinEntry kCommands[] = {
    {"available_monitors", available_monitors},
    {"close", close},
    {"current_monitor", current_monitor},
    {"get_all_windows", get_all_windows},
    {"hide", hide},
    {"inner_position", outer_position},
    {"inner_size", inner_size},
    {"is_always_on_top", is_always_on_top},
    {"is_focused", is_focused},
    {"is_minimized", is_minimized},
    {"is_visible", is_visible},
    {"outer_position", outer_position},
    {"outer_size", outer_size},
    {"primary_monitor", primary_monitor},
    {"scale_factor", scale_factor},
    {"set_always_on_top", set_always_on_top},
    {"set_focus", set_focus},
    {"set_min_size", set_min_size},
    {"set_position", set_position},
    {"set_size", set_size},
    {"show", show},
    {"title", title},
    {"unminimize", unminimize},
};

}  // namespace

BuiltinService window_service() { return {"window", kCommands}; }

}  // namespace zorvi::platform
