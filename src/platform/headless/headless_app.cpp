#include "platform/headless/headless_app.h"

#include "base/json.h"
#include "base/strcat.h"
#include "platform/headless/control_protocol.h"
#include "platform/headless/journal_power.h"
#include "platform/headless/memory_credential_store.h"
#include "platform/headless/synthetic_audio.h"

namespace zorvi::platform::headless {

Monitor default_headless_monitor() {
  Monitor m;
  m.name = "headless-0";
  m.size = {1920, 1080};
  m.work_area_size = {1920, 1040};
  m.scale_factor = 1.0;
  return m;
}

HeadlessApp::HeadlessApp(AppBuilder builder, context::AppContext context, const LaunchOptions& options,
                         std::FILE* out)
    : AppCore(std::move(builder), std::move(context), options,
              [](const PageEvent&) {
                // Every event is written once by emit(); pages here have nothing further to run.
              }),
      output_(out),
      paths_(context_.config.identifier),
      notifications_(output_, script_),
      deep_link_(*this, output_, deep_link_schemes(context_), options.args),
      opener_(output_, script_),
      dialogs_(*this, output_, script_),
      autostart_(output_, script_),
      clipboard_(output_),
      shortcuts_(output_, script_),
      tray_(output_, script_),
      protocol_(std::make_unique<ControlProtocol>(*this)),
      main_thread_(std::this_thread::get_id()),
      monitor_(default_headless_monitor()) {
  install_services(paths_, notifications_, deep_link_, opener_, dialogs_, autostart_, clipboard_, shortcuts_, tray_,
                   {.credentials = std::make_shared<MemoryCredentialStore>(),
                    // The control protocol shows every request a headless run makes.
                    .power = std::make_shared<JournalPower>(&output_),
                    .audio = make_headless_audio_host(*this)});
}

HeadlessApp::~HeadlessApp() = default;

bool HeadlessApp::run_on_main_thread(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

bool HeadlessApp::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::expected<std::shared_ptr<Window>, std::string> HeadlessApp::create_window(WindowSpec window_spec) {
  if (auto f = take_scripted_failure(script_, "create"); !f) return std::unexpected(f.error());
  auto w = std::make_shared<HeadlessWindow>(*this, window_spec);
  if (auto added = add_window(window_spec.label, w); !added) return std::unexpected(added.error());
  auto url = w->snapshot().url;
  page_load(window_spec.label, url, PageLoadPhase::Started);
  page_load(window_spec.label, url, PageLoadPhase::Finished);
  return w;
}

std::vector<std::shared_ptr<HeadlessWindow>> HeadlessApp::headless_windows() const {
  std::vector<std::shared_ptr<HeadlessWindow>> out;
  // Every window of this backend is one of its records.
  for (auto& w : windows()) out.push_back(std::static_pointer_cast<HeadlessWindow>(w));
  return out;
}

void HeadlessApp::remove_window(const std::string& label) { window_destroyed(label); }

void HeadlessApp::before_emit(const EventTarget& target, std::string_view name, const std::string& payload_json) {
  // The line the object {event, target, payload} prints, around the payload's text as it was
  // serialised once for this emit.
  auto text = [](std::string_view s) { return base::to_compact(OrderedJson(std::string(s))); };
  output_.write_line(base::cat("{\"event\":", text(name), ",\"target\":", text(target.label.value_or("*")),
                               ",\"payload\":", payload_json, "}"));
}

void HeadlessApp::before_restart() { output_.write(OrderedJson{{"service", "process"}, {"restart", true}}); }

void HeadlessApp::end_loop() {
  {
    std::lock_guard lock(mutex_);
    loop_ended_ = true;
  }
  wake_.notify_one();
}

void HeadlessApp::set_monitor(Monitor monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = std::move(monitor);
}

Monitor HeadlessApp::monitor() const {
  std::lock_guard lock(mutex_);
  return monitor_;
}

void HeadlessApp::window_event_hook(Window& window, const WindowEvent& event) { window_event(window, event); }

void HeadlessApp::page_load(const std::string& label, const std::string& url, PageLoadPhase phase) {
  page_load(label, PageLoadEvent{url, phase});
}

void HeadlessApp::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

bool HeadlessApp::drain_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (!wake_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) break;
  }
  return done();
}

void HeadlessApp::handle_request(OrderedJson request, std::vector<std::string> repeated_keys) {
  protocol_->handle(std::move(request), std::move(repeated_keys));
}

int HeadlessApp::run(RunEventHook on_run_event, bool read_stdin) {
  main_thread_ = std::this_thread::get_id();
  // Reading starts before setup, so that the first request is parsed and waiting when the loop
  // starts; every line, and the end of input, is handled on the loop, after setup.
  if (read_stdin) serve_standard_input(std::static_pointer_cast<HeadlessApp>(shared_from_this()));
  if (!run_setup(std::move(on_run_event))) return exit_code();

  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !tasks_.empty() || loop_ended_; });
      if (loop_ended_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  // Tasks posted too late never run; dropping them releases what they hold (the hang watch's
  // probe keeps a handle to the application).
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(tasks_);
  }
  return exit_code();
}

}  // namespace zorvi::platform::headless
