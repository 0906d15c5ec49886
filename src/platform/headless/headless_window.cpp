/*
 * Keeps a window and its web view purely as data, so window code can run without a display.
 * Setters and most getters go through two macros that take the lock, refuse a destroyed window and
 * apply a scripted failure before touching state_. Events go to copied handler lists outside the
 * lock, then to the app's hook, and an unprevented close request ends in destroy. Captures draw a
 * PNG whose pixels encode their own position, sized from the window state and the monitor scale,
 * unless a queued outcome says otherwise. The window mutex is taken before the script's mutex, so
 * code holding the latter must not call into a window.
 */
#include "platform/headless/headless_window.h"

#include <cmath>
#include <csetjmp>

#include "base/png_library.h"
#include "platform/frontend_address.h"
#include "platform/headless/headless_app.h"

namespace zorvi::platform::headless {

namespace {

// A position-encoding RGB image as PNG; fast compression, since tests capture large views often.
struct PatternJob {
  // The encoded file so far; pattern_write appends to it.
  std::vector<std::uint8_t> out;
  // One scanline of width * 3 bytes, refilled for every row. Both vectors live in the caller's job
  // rather than in write_pattern, so a jump out of libpng skips no destructor.
  std::vector<std::uint8_t> row;
  png_structp png = nullptr;
  png_infop info = nullptr;
};

// libpng requires its error callback not to return, so this jumps to the setjmp point in
// write_pattern, which then reports false.
void pattern_error(png_structp png, png_const_charp) { base::png().png_longjmp(png, 1); }
void pattern_write(png_structp png, png_bytep data, png_size_t count) {
  // The io pointer is the job that write_pattern passed to png_set_write_fn.
  auto* job = static_cast<PatternJob*>(base::png().png_get_io_ptr(png));
  job->out.insert(job->out.end(), data, data + count);
}
// There is nothing to flush, but the function must exist: given a null one, libpng uses its
// default, which treats the io pointer as a FILE.
void pattern_flush(png_structp) {}

bool write_pattern(PatternJob& job, std::uint32_t width, std::uint32_t height) {
  // setjmp returns zero on the first pass and nonzero when pattern_error jumps back. It has to
  // come before the libpng calls below, since any of them may raise an error. Keep objects with
  // destructors out of this function, because the jump would skip them.
  if (setjmp(base::png_jump_buffer(job.png))) return false;
  base::png().png_set_write_fn(job.png, &job, &pattern_write, &pattern_flush);
  base::png().png_set_compression_level(job.png, 1);
  base::png().png_set_IHDR(job.png, job.info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                           PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  base::png().png_write_info(job.png, job.info);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      job.row[x * 3] = static_cast<std::uint8_t>(x & 0xFF);
      job.row[x * 3 + 1] = static_cast<std::uint8_t>(y & 0xFF);
      // Red and green hold the low eight bits of x and y; blue holds bits 8 to 11 of x in its high
      // half and of y in its low half. Pixel (300, 520) gives red 44, green 8 and blue 0x12.
      // Colours repeat after 4096 pixels in either direction.
      job.row[x * 3 + 2] = static_cast<std::uint8_t>((((x >> 8) & 0x0F) << 4) | ((y >> 8) & 0x0F));
    }
    base::png().png_write_row(job.png, job.row.data());
  }
  base::png().png_write_end(job.png, nullptr);
  return true;
}

std::expected<std::vector<std::uint8_t>, std::string> pattern_png(std::uint32_t width, std::uint32_t height) {
  // The library is loaded at run time, so this must succeed before any call through base::png().
  if (base::load_png() == nullptr) return std::unexpected(base::png_load_error());
  PatternJob job;
  // Widened before multiplying, so the byte count is not computed in 32 bits.
  job.row.resize(static_cast<std::size_t>(width) * 3);
  job.png = base::png().png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &pattern_error, nullptr);
  if (job.png == nullptr) return std::unexpected(std::string("the image could not be made"));
  job.info = base::png().png_create_info_struct(job.png);
  const bool started = job.info != nullptr;
  const bool ok = started && write_pattern(job, width, height);
  // Runs after success and failure alike, so the libpng structs are released on both paths. A null
  // info pointer is passed when the info struct was never made.
  base::png().png_destroy_write_struct(&job.png, started ? &job.info : nullptr);
  if (!ok) return std::unexpected(std::string("the image could not be made"));
  // The explicit move is needed because a member of a local is not moved automatically on return;
  // without it the whole image would be copied.
  return std::move(job.out);
}

// Null gives nullopt, which is how a script clears an earlier setting.
std::optional<double> optional_number(const OrderedJson& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

}  // namespace

void HeadlessWebview::set_permission_handler(PermissionHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Scripts are accepted and dropped; nothing is run.
Status HeadlessWebview::eval_script(const std::string&) { return {}; }

PermissionDecision HeadlessWebview::ask(const PermissionRequest& request) {
  PermissionHandler h;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied and called unlocked, so it may call back into this web view. With no
    // handler set, the answer is Default.
    h = handler_;
  }
  return h ? h(request) : PermissionDecision::Default;
}

void HeadlessWebview::capture_snapshot(SnapshotCallback done) {
  SnapshotScript::Outcome outcome;
  SnapshotScript script;
  {
    std::lock_guard lock(mutex_);
    // Each queued outcome serves one capture. With an empty queue the default-constructed outcome
    // stays in force.
    if (!snapshot_script_.outcomes.empty()) {
      outcome = std::move(snapshot_script_.outcomes.front());
      snapshot_script_.outcomes.pop_front();
    }
    if (outcome.next == SnapshotScript::Next::NoAnswer) {
      // The callback is kept, not called, until release_captures drops it. Storing it and
      // notifying under the lock lets wait_for_unanswered_captures see the new count.
      unanswered_.push_back(std::move(done));
      unanswered_changed_.notify_all();
      return;
    }
    // Scale, zoom and bounds are copied, not consumed, so they hold for later captures too. From
    // here on the lock is free, and done may start another capture.
    script.scale = snapshot_script_.scale;
    script.zoom = snapshot_script_.zoom;
    script.bounds = snapshot_script_.bounds;
  }
  if (outcome.next == SnapshotScript::Next::Abandon) return;  // `done` goes unanswered
  if (outcome.next == SnapshotScript::Next::Fail) return done(std::unexpected(std::move(outcome.error)));

  auto state = window_.snapshot();
  // A scripted "scale_factor" failure is used up here and falls back to 1.0.
  auto monitor_scale = window_.scale_factor().value_or(1.0);
  double scale = script.scale.value_or(monitor_scale);
  // An engine that cannot tell its scale still renders at the monitor's.
  double density = std::isfinite(scale) && scale > 0 ? scale : monitor_scale;
  // Logical size times density gives pixels: 800 x 600 at 1.5 becomes 1200 x 900.
  const double w = std::round(state.size.width * density);
  const double h = std::round(state.size.height * density);
  // No real view is larger; a script asking for more gets a failed capture, not a huge image.
  constexpr double kLargestSide = 32768;
  // Written as a negated "in range" test so that NaN, for which every comparison is false, is
  // refused too. It must stay ahead of the casts below, as converting an out-of-range double to an
  // integer is undefined.
  if (!(w >= 1 && h >= 1 && w <= kLargestSide && h <= kLargestSide))
    return done(std::unexpected(SnapshotError{SnapshotFailure::Failed, "the view cannot be drawn at that scale"}));
  const auto width = static_cast<std::uint32_t>(w);
  const auto height = static_cast<std::uint32_t>(h);
  auto png = pattern_png(width, height);
  if (!png) return done(std::unexpected(SnapshotError{SnapshotFailure::Failed, png.error()}));
  // The scale is reported as scripted even when density replaced it, so a scripted 0 reaches the
  // caller as 0. Without scripted values, zoom is 1 and bounds is the pixel width.
  done(SnapshotImage{std::move(*png), scale, script.zoom.value_or(1.0), script.bounds.value_or(width)});
}

// Checks the whole request before taking the lock, so a refused script changes neither the
// settings nor the queue.
Status HeadlessWebview::script_snapshot(const OrderedJson& s) {
  if (!s.is_object()) return std::unexpected(std::string("snapshot needs an object"));
  std::optional<SnapshotScript::Outcome> next;
  int chosen = 0;
  if (auto f = s.find("fail"); f != s.end()) {
    SnapshotScript::Outcome o{SnapshotScript::Next::Fail, {}};
    if (f->is_string()) {
      o.error.message = f->get<std::string>();
    } else if (f->is_object() && f->value("message", OrderedJson()).is_string()) {
      o.error.message = (*f)["message"].get<std::string>();
      // A missing "at" means "capture" and leaves the default failure kind in place. A value that
      // is not a string becomes "?", which the chain below rejects as unknown.
      auto at_value = f->value("at", OrderedJson("capture"));
      auto at = at_value.is_string() ? at_value.get<std::string>() : std::string("?");
      if (at == "unavailable") o.error.where = SnapshotFailure::Unavailable;
      else if (at == "start") o.error.where = SnapshotFailure::NotStarted;
      else if (at == "read") o.error.where = SnapshotFailure::Unreadable;
      else if (at != "capture") return std::unexpected("unknown snapshot failure `" + at + "`");
    } else {
      return std::unexpected(std::string("snapshot fail needs a message"));
    }
    next = std::move(o);
    ++chosen;
  }
  // Only a literal true counts; false or a number is the same as leaving the key out.
  auto flag = [&s](const char* key) { return s.contains(key) && s[key] == true; };
  if (flag("no_answer")) {
    next = SnapshotScript::Outcome{SnapshotScript::Next::NoAnswer, {}};
    ++chosen;
  }
  if (flag("abandon")) {
    next = SnapshotScript::Outcome{SnapshotScript::Next::Abandon, {}};
    ++chosen;
  }
  // The outcomes exclude each other, and without the count a later one would silently overwrite an
  // earlier one.
  if (chosen > 1) return std::unexpected(std::string("a snapshot script takes one of fail, no_answer and abandon"));
  for (const char* key : {"scale", "zoom", "bounds"})
    if (s.contains(key) && !s[key].is_number() && !s[key].is_null())
      return std::unexpected(std::string("snapshot ") + key + " needs a number or null");
  std::lock_guard lock(mutex_);
  // A missing key keeps the earlier setting, while null clears it. The outcome, by contrast, is
  // added to the queue behind those already waiting.
  if (s.contains("scale")) snapshot_script_.scale = optional_number(s["scale"]);
  if (s.contains("zoom")) snapshot_script_.zoom = optional_number(s["zoom"]);
  if (s.contains("bounds")) snapshot_script_.bounds = optional_number(s["bounds"]);
  if (next) snapshot_script_.outcomes.push_back(std::move(*next));
  return {};
}

// Drops the kept callbacks without calling them. The swap moves them into a local that is
// destroyed after the lock is released, so whatever their destructors run may use this web view
// again.
void HeadlessWebview::release_captures() {
  std::vector<SnapshotCallback> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(unanswered_);
    unanswered_changed_.notify_all();
  }
}

std::size_t HeadlessWebview::unanswered_captures() const {
  std::lock_guard lock(mutex_);
  return unanswered_.size();
}

bool HeadlessWebview::wait_for_unanswered_captures(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  // Waits for exactly this count, not at least this many, and returns false if the timeout passes
  // first. A count of 0 waits for a release.
  return unanswered_changed_.wait_for(lock, real_timeout, [&] { return unanswered_.size() == count; });
}

// Finds the target window, "main" unless the script names one, and leaves the remaining checks to
// its web view. An unknown label and a window of another class give the same error.
Status script_snapshot(HeadlessApp& app, const OrderedJson& script) {
  std::string label = "main";
  if (script.is_object() && script.contains("window")) {
    if (!script["window"].is_string()) return std::unexpected(std::string("snapshot window needs a label"));
    label = script["window"].get<std::string>();
  }
  auto window = std::dynamic_pointer_cast<HeadlessWindow>(app.get_window(label));
  if (!window) return std::unexpected("no window labelled `" + label + "`");
  return window->webview().script_snapshot(script);
}

HeadlessWindow::HeadlessWindow(HeadlessApp& app, const WindowSpec& window_spec)
    : app_(app), label_(window_spec.label), on_new_window_(window_spec.on_new_window), webview_(window_spec.label, *this) {
  state_.url = page_url(window_spec.url);
  state_.title = window_spec.title;
  state_.visible = window_spec.visible;
  // A window created hidden never starts out focused.
  state_.focused = window_spec.visible && window_spec.focus;
  state_.always_on_top = window_spec.always_on_top;
  state_.skip_taskbar = window_spec.skip_taskbar;
  state_.decorations = window_spec.decorations;
  state_.transparent = window_spec.transparent;
  state_.resizable = window_spec.resizable;
  state_.shadow = window_spec.shadow;
  state_.size = {window_spec.width, window_spec.height};
  // A minimum is kept only when both sides are given; one alone is ignored.
  if (window_spec.min_width && window_spec.min_height) state_.min_size = LogicalSize{*window_spec.min_width, *window_spec.min_height};
  state_.position = {window_spec.x.value_or(0), window_spec.y.value_or(0)};
  // Centring overrides x and y. The work area is in physical pixels and is divided by the scale
  // first: 1920 x 1080 at 1.5 is 1280 x 720, so an 800 x 600 window lands 240 across and 60 down
  // from the area's corner.
  if (window_spec.center) {
    Monitor m = app.monitor();
    double scale = m.scale_factor;
    state_.position = {m.work_area_position.x / scale + (m.work_area_size.width / scale - window_spec.width) / 2,
                       m.work_area_position.y / scale + (m.work_area_size.height / scale - window_spec.height) / 2};
  }
}

// Reads destroyed_ without locking, so callers must hold mutex_.
Status HeadlessWindow::guard() const {
  if (destroyed_) return std::unexpected("the window was closed");
  return {};
}

// Takes the script's mutex but not the window's, so it can be called with or without mutex_ held.
Status HeadlessWindow::scripted(std::string_view op) const {
  return take_scripted_failure(app_.script(), op);
}

// Shared body of the setters. __func__ is the method's own name, which scripts use to make it fail
// and times_asked uses to count it, so renaming a method changes both. The count rises before the
// checks and therefore includes refused calls. The body runs under the lock and must not call a
// method that locks mutex_.
#define HW_MUTATE(body)                       \
  do {                                        \
    std::lock_guard lock(mutex_);             \
    ++asked_[__func__];                       \
    if (auto g = guard(); !g) return g;       \
    if (auto f = scripted(__func__); !f) return f; \
    body;                                     \
    return {};                                \
  } while (0)

// Only methods built on HW_MUTATE are counted; navigate, close, destroy and the getters are not.
// An unknown name gives 0.
std::size_t HeadlessWindow::times_asked(std::string_view op) const {
  std::lock_guard lock(mutex_);
  auto it = asked_.find(op);
  return it == asked_.end() ? 0 : it->second;
}

// Showing also restores a minimized window but does not focus it.
Status HeadlessWindow::show() { HW_MUTATE(state_.visible = true; state_.minimized = false); }
Status HeadlessWindow::hide() { HW_MUTATE(state_.visible = false; state_.focused = false); }
// On a hidden or minimized window this succeeds without changing anything. No Focused event is
// sent; that takes deliver.
Status HeadlessWindow::set_focus() { HW_MUTATE(if (state_.visible && !state_.minimized) state_.focused = true); }
Status HeadlessWindow::unminimize() { HW_MUTATE(state_.minimized = false); }
Status HeadlessWindow::minimize() { HW_MUTATE(state_.minimized = true; state_.focused = false); }
Status HeadlessWindow::set_always_on_top(bool on) { HW_MUTATE(state_.always_on_top = on); }
Status HeadlessWindow::set_skip_taskbar(bool skip) { HW_MUTATE(state_.skip_taskbar = skip); }
Status HeadlessWindow::set_position(LogicalPosition p) { HW_MUTATE(state_.position = p); }
Status HeadlessWindow::set_physical_position(PhysicalPosition p) {
  double scale = app_.monitor().scale_factor;
  // The outer parentheses keep the comma inside the braces from splitting the macro argument. At
  // scale 2, physical (300, 200) is stored as (150, 100).
  HW_MUTATE(state_.position = (LogicalPosition{p.x / scale, p.y / scale}));
}
Status HeadlessWindow::set_fullscreen(bool on) { HW_MUTATE(state_.fullscreen = on); }
// The current size is not adjusted; the minimum applies from the next set_size.
Status HeadlessWindow::set_min_size(std::optional<LogicalSize> s) { HW_MUTATE(state_.min_size = s); }
// Each side is raised to the minimum separately: with a minimum of 400 x 300, a request for 200 x
// 500 gives 400 x 500.
Status HeadlessWindow::set_size(LogicalSize s) {
  HW_MUTATE(if (state_.min_size) {
    s.width = std::max(s.width, state_.min_size->width);
    s.height = std::max(s.height, state_.min_size->height);
  } state_.size = s);
}
#undef HW_MUTATE

Status HeadlessWindow::navigate(const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    if (auto g = guard(); !g) return g;
    if (auto f = scripted("navigate"); !f) return f;
    state_.url = page_url(url);
  }
  auto u = page_url(url);
  // Both phases are reported at once and in this order, after the lock is released, so code
  // reacting to them can query the window and already sees the new address.
  app_.page_load(label_, u, PageLoadPhase::Started);
  app_.page_load(label_, u, PageLoadPhase::Finished);
  return {};
}

Status HeadlessWindow::close() {
  {
    std::lock_guard lock(mutex_);
    if (auto g = guard(); !g) return g;
    if (auto f = scripted("close"); !f) return f;
  }
  // Only asks for the close. deliver takes mutex_ itself, so the lock must be gone by now. Success
  // is returned even if a handler keeps the window open.
  deliver(WindowEvent{WindowEventKind::CloseRequested});
  return {};
}

Status HeadlessWindow::destroy() {
  {
    std::lock_guard lock(mutex_);
    if (auto g = guard(); !g) return g;
    // Set under the same lock as the check, so a second destroy fails and Destroyed goes out once.
    destroyed_ = true;
    state_.visible = false;
    state_.focused = false;
  }
  // Sent by hand because deliver drops events once destroyed_ is set.
  WindowEvent ev{WindowEventKind::Destroyed};
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = handlers_;
  }
  for (auto& h : handlers) h(*this, ev);
  app_.window_event_hook(*this, ev);
  webview_.release_captures();
  // Removal comes last because the steps before it still use this window, and the app may give up
  // its reference here.
  app_.remove_window(label_);
  return {};
}

void HeadlessWindow::deliver(const WindowEvent& event) {
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    if (destroyed_) return;
    // Updated before the handlers run, so they see the new focus state.
    if (event.kind == WindowEventKind::Focused) state_.focused = event.focused;
    handlers = handlers_;
  }
  for (auto& h : handlers) h(*this, event);
  app_.window_event_hook(*this, event);
  // Read after every handler and the app's hook have run, so any of them can keep the window open.
  // The result is ignored because a handler may have destroyed the window already.
  if (event.kind == WindowEventKind::CloseRequested && !*event.close_prevented) (void)destroy();
}

// Getter counterpart of HW_MUTATE: same lock and checks, but nothing is counted. The Status error
// is wrapped again because the return type differs, and the value is copied out while the lock is
// held.
#define HW_READ(expr)                   \
  do {                                  \
    std::lock_guard lock(mutex_);       \
    if (destroyed_) return std::unexpected("the window was closed"); \
    if (auto f = scripted(__func__); !f) return std::unexpected(f.error()); \
    return expr;                        \
  } while (0)

std::expected<bool, std::string> HeadlessWindow::is_visible() const { HW_READ(state_.visible); }
std::expected<bool, std::string> HeadlessWindow::is_focused() const { HW_READ(state_.focused); }
std::expected<bool, std::string> HeadlessWindow::is_minimized() const { HW_READ(state_.minimized); }
std::expected<bool, std::string> HeadlessWindow::is_always_on_top() const { HW_READ(state_.always_on_top); }
std::expected<bool, std::string> HeadlessWindow::is_fullscreen() const { HW_READ(state_.fullscreen); }
std::expected<std::string, std::string> HeadlessWindow::url() const { HW_READ(state_.url); }
// Takes no window lock and does not check for destruction, so it still answers for a closed
// window.
std::expected<double, std::string> HeadlessWindow::scale_factor() const {
  if (auto f = scripted("scale_factor"); !f) return std::unexpected(f.error());
  return app_.monitor().scale_factor;
}

std::expected<PhysicalSize, std::string> HeadlessWindow::inner_size() const {
  double scale = app_.monitor().scale_factor;
  // lround rounds halves away from zero: 801 logical at 1.5 is 1201.5, reported as 1202.
  HW_READ((PhysicalSize{static_cast<std::uint32_t>(std::lround(state_.size.width * scale)),
                        static_cast<std::uint32_t>(std::lround(state_.size.height * scale))}));
}
std::expected<PhysicalSize, std::string> HeadlessWindow::outer_size() const {
  if (auto f = scripted("outer_size"); !f) return std::unexpected(f.error());
  // There is no frame, so outer and inner size are equal. A scripted "inner_size" failure also
  // surfaces here.
  return inner_size();
}
std::expected<PhysicalPosition, std::string> HeadlessWindow::outer_position() const {
  double scale = app_.monitor().scale_factor;
  HW_READ((PhysicalPosition{static_cast<std::int32_t>(std::lround(state_.position.x * scale)),
                            static_cast<std::int32_t>(std::lround(state_.position.y * scale))}));
}
#undef HW_READ

std::expected<std::optional<Monitor>, std::string> HeadlessWindow::current_monitor() const {
  return std::optional<Monitor>(app_.monitor());
}
std::expected<std::optional<Monitor>, std::string> HeadlessWindow::primary_monitor() const {
  if (auto f = scripted("primary_monitor"); !f) return std::unexpected(f.error());
  {
    std::lock_guard lock(app_.script().mutex);
    // The flag gives a successful but empty answer, unlike a scripted failure, which is an error.
    if (app_.script().no_primary_monitor) return std::optional<Monitor>();
  }
  return std::optional<Monitor>(app_.monitor());
}
std::expected<std::vector<Monitor>, std::string> HeadlessWindow::available_monitors() const {
  return std::vector<Monitor>{app_.monitor()};
}

std::string HeadlessWindow::title() const {
  std::lock_guard lock(mutex_);
  return state_.title;
}

Status HeadlessWindow::with_webview(std::function<void(Webview&)> fn) {
  {
    std::lock_guard lock(mutex_);
    if (auto g = guard(); !g) return g;
  }
  // The captured pointer keeps the window alive until the queued call has run, since the lambda
  // uses webview_ through this.
  auto self = app_.get_window(label_);
  if (!app_.run_on_main_thread([self, fn = std::move(fn), this] { fn(webview_); }))
    return std::unexpected("the event loop has ended");
  return {};
}

void HeadlessWindow::on_window_event(WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  // Handlers run in the order added. One added during a delivery misses that event, because
  // deliver works on a copy of the list.
  handlers_.push_back(std::move(handler));
}

// Returns a copy and works after destruction too.
HeadlessWindowState HeadlessWindow::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace zorvi::platform::headless
