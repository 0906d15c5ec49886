/*
 * Builds the addresses, positions and windows of the meeting prompt, the recorder pill and the
 * reminders. Each window is created hidden, placed from the primary monitor's logical size and
 * then shown; the pill is shown later by a detached coroutine. An open prompt or pill is pointed
 * at the new address instead of being created twice, while every reminder gets its own window and
 * a stacking slot. MeetingWindowsState holds the slots and the handle of the pending reveal, each
 * behind a mutex.
 */
#include "meetings/meeting_windows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/url.h"

namespace zorvi::meetings {

namespace {

using platform::LogicalPosition;
using platform::LogicalSize;
using platform::WindowSpec;

constexpr LogicalSize kPromptSize{320, 76};
constexpr double kPillWidth = 52;
constexpr double kPillHeight = 108;
constexpr double kPillWarningHeight = 134;
constexpr LogicalSize kReminderSize{360, 116};
constexpr std::string_view kMeetingPromptTitle = "Zorvi meeting";
constexpr std::string_view kRecorderPillTitle = "Zorvi recorder";
constexpr std::string_view kReminderTitle = "Zorvi reminder";

// Offsets from the right screen edge to the window's left edge: its own width plus a margin. They
// must change together with the sizes above.
constexpr double kPromptRight = 320 + 24;
constexpr double kPromptTop = 24;
// What a 1440-wide screen would give: 1440 - 344 = 1096. The reminder's fallback follows the same
// rule, 1440 - 376 = 1064.
constexpr double kPromptFallbackX = 1096;
constexpr double kPillRight = 52 + 24;
constexpr double kPillBottom = 108 + 48;
constexpr double kFallbackWidth = 1440, kFallbackHeight = 900;
constexpr double kReminderRight = 360 + 16;
constexpr double kReminderFallbackX = 1064;
// The step is the reminder's height of 116 plus a gap of 12, so stacked cards do not overlap.
constexpr double kReminderTop = 24, kReminderStep = 128;

// The primary monitor's logical size, when it could be read.
std::optional<LogicalSize> logical_screen(const MonitorAnswer& monitor) {
  // The read can fail, or succeed and find no monitor; both count as unknown.
  if (!monitor || !monitor->has_value()) return std::nullopt;
  const platform::Monitor& m = **monitor;
  // Written as a negated comparison so that NaN is refused along with zero and negative scales,
  // before the divisions.
  if (!(m.scale_factor > 0)) return std::nullopt;
  // A 2880 by 1800 monitor at scale 2 gives 1440 by 900.
  return LogicalSize{m.size.width / m.scale_factor, m.size.height / m.scale_factor};
}

// The shared look of the three: a fixed card with no frame, above other windows, outside the
// taskbar, created hidden.
WindowSpec card_spec(std::string_view label, std::string_view title, const std::string& address, LogicalSize size) {
  WindowSpec window_spec;
  window_spec.label = std::string(label);
  window_spec.url = address;
  window_spec.title = std::string(title);
  window_spec.width = size.width;
  window_spec.height = size.height;
  window_spec.resizable = false;
  window_spec.decorations = false;
  window_spec.always_on_top = true;
  window_spec.skip_taskbar = true;
  window_spec.shadow = false;
  // Hidden at first, so the window is not seen at a default spot before it has been positioned.
  window_spec.visible = false;
  window_spec.focus = false;
  return window_spec;
}

// An open window gets the new page in place; it keeps its position and size. A page that cannot
// be reached leaves the old one.
void retarget(platform::Window& window, const std::string& address) {
  if (auto current = window.url()) {
    if (auto base_url = base::Url::parse(*current)) {
      // join() resolves the address against the page now open, so the relative addresses built
      // below become full ones. If any of these steps fails, the window is still shown and
      // focused.
      if (auto target = base_url->join(address)) (void)window.navigate(target->href());
    }
  }
  (void)window.show();
  (void)window.set_focus();
}

// A window that was made but could not be placed or shown does not stay behind.
Status discard(platform::Window& window, std::string error) {
  (void)window.close();
  return std::unexpected(std::move(error));
}

// The weak pointers keep the delay from holding the application or a closed pill alive. The state
// is shared because its clock is used for the sleep.
base::Awaitable<void> reveal_later(std::weak_ptr<platform::App> app, std::weak_ptr<platform::Window> pill,
                                   std::shared_ptr<MeetingWindowsState> state) {
  co_await base::sleep_for(kPillRevealDelay, state->clock());
  auto running = app.lock();
  if (!running) co_return;
  // The window calls belong on the main thread; the check runs there rather than holding a
  // worker while it waits.
  running->run_on_main_thread([pill] {
    auto window = pill.lock();
    if (!window) return;
    auto visible = window->is_visible();
    // Already visible means something else showed it, and focus is not taken a second time. If
    // visibility cannot be read, the pill is shown anyway.
    if (visible && *visible) return;
    (void)window->show();
    (void)window->set_focus();
  });
}

}  // namespace

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The bytes are taken as unsigned so that those above 127 give valid indexes into kHex. Encoding
  // goes byte by byte: a space becomes %20 and a UTF-8 é becomes %C3%A9.
  for (unsigned char c : value) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string encode_query_value(const std::optional<std::string>& value) {
  // An absent value and an empty one give the same address.
  return value ? encode_query_value(std::string_view(*value)) : std::string();
}

std::string meeting_prompt_address(const std::optional<std::string>& app_name, const std::optional<std::string>& agent_id,
                                   const std::optional<std::string>& org_id, const std::optional<std::string>& user_id) {
  return "/meeting-prompt?app=" + encode_query_value(app_name) + "&agentId=" + encode_query_value(agent_id) +
         "&orgId=" + encode_query_value(org_id) + "&userId=" + encode_query_value(user_id);
}

std::string recorder_pill_address(const std::optional<std::string>& agent_id, const std::optional<std::string>& org_id,
                                  const std::optional<std::string>& user_id) {
  return "/recorder-pill?agentId=" + encode_query_value(agent_id) + "&orgId=" + encode_query_value(org_id) +
         "&userId=" + encode_query_value(user_id);
}

// The lead time is a number and needs no escaping; the text fields go through the encoder, so an &
// in a title cannot start a new parameter.
std::string reminder_address(const ReminderPayload& payload) {
  return "reminder.html?title=" + encode_query_value(std::string_view(payload.title)) +
         "&start=" + encode_query_value(std::string_view(payload.start)) +
         "&lead=" + std::to_string(payload.lead_minutes) + "&url=" + encode_query_value(payload.meeting_url) +
         "&location=" + encode_query_value(payload.location);
}

LogicalPosition meeting_prompt_position(const MonitorAnswer& monitor) {
  auto screen = logical_screen(monitor);
  if (!screen) return {kPromptFallbackX, kPromptTop};
  // On a screen narrower than 344 the result would be negative, so the prompt starts at the left
  // edge instead.
  return {std::max(0.0, screen->width - kPromptRight), kPromptTop};
}

LogicalPosition recorder_pill_position(const MonitorAnswer& monitor) {
  // An unknown screen counts as 1440 by 900, which puts the pill at 1364, 744.
  LogicalSize screen = logical_screen(monitor).value_or(LogicalSize{kFallbackWidth, kFallbackHeight});
  return {std::max(0.0, screen.width - kPillRight), std::max(0.0, screen.height - kPillBottom)};
}

LogicalPosition reminder_position(const MonitorAnswer& monitor, std::uint64_t slot) {
  auto screen = logical_screen(monitor);
  double x = screen ? std::max(0.0, screen->width - kReminderRight) : kReminderFallbackX;
  // Slots stack downwards: 0 is at 24, 1 at 152, 2 at 280. There is no lower limit, so a high slot
  // can lie below the screen.
  return {x, static_cast<double>(slot) * kReminderStep + kReminderTop};
}

std::int32_t top_keeping_bottom(std::int32_t top, std::uint32_t outer_height, double scale, double logical_height) {
  // The old bottom edge minus the new physical height. At scale 1.5, top 700 and height 162 with a
  // new logical height of 134 give 700 + 162 - 201 = 661.
  double y = static_cast<double>(top) + static_cast<double>(outer_height) - std::round(scale * logical_height);
  // Clamped before the cast, because converting an out-of-range double to an integer is undefined
  // behaviour.
  return static_cast<std::int32_t>(std::clamp(y, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

std::uint64_t ReminderSlots::take() {
  std::lock_guard lock(mutex_);
  // Finds the lowest free slot, so gaps left by closed reminders are filled first: with 0 and 2
  // taken, the next is 1.
  std::uint64_t slot = 0;
  while (slots_.contains(slot)) ++slot;
  slots_.insert(slot);
  return slot;
}

void ReminderSlots::release(std::uint64_t slot) {
  std::lock_guard lock(mutex_);
  // Erasing a slot that is not taken does nothing.
  slots_.erase(slot);
}

std::set<std::uint64_t> ReminderSlots::taken() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

void MeetingWindowsState::keep_reveal(base::CancelHandle handle) {
  {
    std::lock_guard lock(mutex_);
    reveal_ = std::move(handle);
  }
  // Wakes wait_reveal_done(), which may have started before there was a handle.
  kept_.notify_all();
}

bool MeetingWindowsState::reveal_done() {
  std::lock_guard lock(mutex_);
  // False also when no reveal has been kept yet or it was cancelled through cancel_reveal().
  return reveal_.valid() && reveal_.done();
}

bool MeetingWindowsState::wait_reveal_done(std::chrono::milliseconds real_timeout) {
  // One deadline covers both waits: with a timeout of 500 ms, a handle that arrives after 200 ms
  // leaves about 300 ms for the reveal itself.
  const auto until = std::chrono::steady_clock::now() + real_timeout;
  base::CancelHandle reveal;
  {
    std::unique_lock lock(mutex_);
    if (!kept_.wait_until(lock, until, [&] { return reveal_.valid(); })) return false;
    // Copied so that the second wait runs without the mutex and does not block keep_reveal() or
    // cancel_reveal().
    reveal = reveal_;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return reveal.wait_done(std::max(left, std::chrono::milliseconds(0)));
}

void MeetingWindowsState::cancel_reveal() {
  base::CancelHandle handle;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock and cancelled after it, so the cancellation never runs with mutex_
    // held. The field is reset to an empty handle, which makes a second call do nothing.
    handle = std::move(reveal_);
    reveal_ = {};
  }
  if (handle.valid()) handle.cancel();
}

Status open_meeting_prompt(platform::App& app, const std::string& address) {
  if (auto open = app.get_window(kMeetingPromptLabel)) {
    retarget(*open, address);
    return {};
  }
  auto created = app.create_window(card_spec(kMeetingPromptLabel, kMeetingPromptTitle, address, kPromptSize));
  if (!created) return std::unexpected(created.error());
  auto& window = **created;
  auto position = meeting_prompt_position(window.primary_monitor());
  // From here on a failure closes the new window; otherwise a hidden one would stay behind and
  // later calls would find it as already open.
  if (auto placed = window.set_position(position); !placed) return discard(window, placed.error());
  if (auto shown = window.show(); !shown) return discard(window, shown.error());
  return {};
}

Status close_window(platform::App& app, std::string_view label) {
  auto window = app.get_window(label);
  // A window that is not open counts as closed.
  if (!window) return {};
  return window->close();
}

Status open_recorder_pill(platform::App& app, std::shared_ptr<MeetingWindowsState> state, const std::string& address) {
  if (auto open = app.get_window(kRecorderPillLabel)) {
    retarget(*open, address);
    return {};
  }
  WindowSpec window_spec = card_spec(kRecorderPillLabel, kRecorderPillTitle, address, LogicalSize{kPillWidth, kPillHeight});
  // The pill is the one card that asks for focus when created.
  window_spec.focus = true;
  auto created = app.create_window(std::move(window_spec));
  if (!created) return std::unexpected(created.error());
  auto window = *created;
  auto position = recorder_pill_position(window->primary_monitor());
  if (auto placed = window->set_position(position); !placed) return discard(*window, placed.error());
  // The pill appears a little after the recording starts, unless something showed it first.
  auto reveal = reveal_later(app.handle(), window, state);
  // There is no show() here: the window stays hidden until the reveal runs or
  // reveal_recorder_pill() or collapse_recorder() shows it.
  state->keep_reveal(base::spawn_detached(std::move(reveal)));
  return {};
}

Status reveal_recorder_pill(platform::App& app) {
  auto pill = app.get_window(kRecorderPillLabel);
  if (!pill) return {};
  auto visible = pill->is_visible();
  // Returns before set_focus(), so a pill already on screen does not take focus again.
  if (visible && *visible) return {};
  if (auto shown = pill->show(); !shown) return shown;
  (void)pill->set_focus();
  return {};
}

Status expand_recorder(platform::App& app) {
  auto main = app.get_window(kMainLabel);
  if (!main) return {};
  (void)main->unminimize();
  if (auto shown = main->show(); !shown) return shown;
  (void)main->set_focus();
  return {};
}

Status collapse_recorder(platform::App& app) {
  auto pill = app.get_window(kRecorderPillLabel);
  if (!pill) return std::unexpected(std::string(kPillNotOpen));
  // The pill is shown before the main window is hidden, so a failure here leaves the main window
  // as it was.
  if (auto shown = pill->show(); !shown) return std::unexpected(std::string(kPillShowFailed) + shown.error());
  (void)pill->set_focus();
  auto main = app.get_window(kMainLabel);
  if (!main) return {};
  // A fullscreen window cannot be hidden cleanly; it leaves fullscreen first.
  if (auto fullscreen = main->is_fullscreen(); fullscreen && *fullscreen) (void)main->set_fullscreen(false);
  if (auto hidden = main->hide(); !hidden) return std::unexpected(std::string(kMainHideFailed) + hidden.error());
  return {};
}

Status set_recorder_pill_warning(platform::App& app, bool showing) {
  auto pill = app.get_window(kRecorderPillLabel);
  if (!pill) return {};
  double height = showing ? kPillWarningHeight : kPillHeight;
  double scale = pill->scale_factor().value_or(1.0);
  // Both are read before the resize, because the old bottom edge is computed from them.
  auto position = pill->outer_position();
  auto size = pill->outer_size();
  // If the resize fails, the pill is not moved either. If the position or size could not be read,
  // it is resized but left where its top is.
  if (auto resized = pill->set_size(LogicalSize{kPillWidth, height}); !resized) return resized;
  // The pill grows upwards: its bottom edge stays put.
  if (position && size)
    (void)pill->set_physical_position({position->x, top_keeping_bottom(position->y, size->height, scale, height)});
  return {};
}

Status show_meeting_reminder(platform::App& app, std::shared_ptr<MeetingWindowsState> state,
                             const ReminderPayload& payload) {
  // Taken before the window exists because the slot decides its position. Each way out must lead
  // to a release: directly if creation fails, otherwise through the Destroyed event.
  std::uint64_t slot = state->slots().take();
  // The label uses a running number and not the slot, since slots are reused.
  std::string label = "reminder-" + std::to_string(state->next_reminder_number());
  WindowSpec window_spec = card_spec(label, kReminderTitle, reminder_address(payload), kReminderSize);
  window_spec.transparent = true;
  auto created = app.create_window(std::move(window_spec));
  if (!created) {
    state->slots().release(slot);
    return std::unexpected(created.error());
  }
  auto& window = **created;
  std::weak_ptr<MeetingWindowsState> weak = state;
  // Registered before the placing and showing steps, since both can close the window on failure.
  // The weak pointer keeps the handler from holding the state alive.
  window.on_window_event([weak, slot](platform::Window&, const platform::WindowEvent& event) {
    if (event.kind != platform::WindowEventKind::Destroyed) return;
    if (auto held = weak.lock()) held->slots().release(slot);
  });
  auto position = reminder_position(window.primary_monitor(), slot);
  if (auto placed = window.set_position(position); !placed) return discard(window, placed.error());
  if (auto shown = window.show(); !shown) return discard(window, shown.error());
  return {};
}

}  // namespace zorvi::meetings
