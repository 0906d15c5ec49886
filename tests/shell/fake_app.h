/*
 * Runs commands against an in-process application in which main-thread tasks run at once on the
 * calling thread and creating a window fails. An emit is counted and then handed to the event bus,
 * whose page callback copies each delivery into a list that the test reads back. The count and the
 * list share one mutex, so tests may read them while other threads emit. Services are filled in by
 * the constructor, except the path service, which stays unset until paths() is called.
 */
#pragma once
// A minimal application for command tests: a real event bus whose page deliveries are recorded,
// a state registry, an optional path service, and no windows.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "platform/app.h"
#include "platform/command.h"
#include "platform/event_bus.h"
#include "platform/headless/journal_power.h"
#include "platform/headless/memory_credential_store.h"
#include "platform/headless/synthetic_audio.h"
#include "platform/linux/child_process.h"
#include "platform/linux/process_table.h"
#include "support/command_call.h"

namespace zorvi::shell::testing {

using platform::OrderedJson;

// Holds copies, because the bus passes the label, name and payload by reference and the test reads
// them after the emit has returned.
struct PageDelivery {
  std::string webview_label;
  std::string name;
  OrderedJson payload;
};

// Paths come from two optional values. The four application folders share `app_data`, so files
// written to the cache or log folder land beside the data; an unset value gives an error, as the
// home and resource folders do regardless.
class FakePaths : public platform::PathService {
 public:
  std::optional<std::filesystem::path> app_data;
  std::optional<std::filesystem::path> executable;

  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return or_fail(app_data); }
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const override { return or_fail(app_data); }
  std::expected<std::filesystem::path, std::string> app_cache_dir() const override { return or_fail(app_data); }
  std::expected<std::filesystem::path, std::string> app_log_dir() const override { return or_fail(app_data); }
  std::expected<std::filesystem::path, std::string> home_dir() const override { return or_fail(std::nullopt); }
  std::expected<std::filesystem::path, std::string> resource_dir() const override { return or_fail(std::nullopt); }
  std::expected<std::filesystem::path, std::string> executable_path() const override { return or_fail(executable); }

 private:
  static std::expected<std::filesystem::path, std::string> or_fail(const std::optional<std::filesystem::path>& p) {
    if (p) return *p;
    return std::unexpected(std::string("unknown path"));
  }
};

class FakeApp : public platform::App {
 public:
  // The constructor is private, so std::make_shared could not reach it; `new` inside the class
  // can.
  static std::shared_ptr<FakeApp> make() { return std::shared_ptr<FakeApp>(new FakeApp()); }

  platform::Backend backend() const override { return platform::Backend::Headless; }
  const context::AppContext& context() const override { return context_; }
  // The task has finished when this returns, so a test needs no loop or wait. A task that posts
  // another runs it nested inside itself, not after itself.
  bool run_on_main_thread(std::function<void()> task) override {
    task();
    return true;
  }
  // True on whichever thread asks, in keeping with tasks that run in place.
  bool is_main_thread() const override { return true; }
  std::expected<std::shared_ptr<platform::Window>, std::string> create_window(platform::WindowSpec) override {
    return std::unexpected(std::string("no windows here"));
  }
  std::shared_ptr<platform::Window> get_window(std::string_view) const override { return nullptr; }
  std::vector<std::shared_ptr<platform::Window>> windows() const override { return {}; }
  void emit(const platform::EventTarget& target, std::string_view name, const OrderedJson& payload) override {
    {
      // The lock ends before the bus is called, because the page callback takes the same
      // non-recursive mutex and would deadlock if it were still held. The count rises for each
      // emit, whether or not a page receives it.
      std::lock_guard lock(mutex_);
      ++emits_;
    }
    bus_.emit(target, name, payload);
  }
  platform::ListenerId listen(std::string name, platform::EventHandler handler) override {
    return bus_.listen_native(std::move(name), std::move(handler));
  }
  void unlisten(platform::ListenerId id) override { bus_.unlisten_native(id); }
  platform::StateRegistry& state() override { return states_; }
  const platform::Services& services() const override { return services_; }
  std::vector<std::string> registered_services() const override { return {}; }
  void exit(int) override {}
  void restart() override {}

  // A page listener, as a page's listen call would register it.
  void page_listens(const std::string& webview_label, std::string name) {
    bus_.listen_page(webview_label, std::move(name));
  }
  // Returns a copy made under the lock, so the caller can walk it while further deliveries arrive.
  std::vector<PageDelivery> deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  int emit_count() const {
    std::lock_guard lock(mutex_);
    return emits_;
  }

  // Gives the application a path service.
  FakePaths& paths() {
    // The service table points at the member itself, so folders set later through the returned
    // reference are seen by commands at once. Without this call a test has no path service at all.
    services_.paths = &paths_;
    return paths_;
  }

 private:
  FakeApp()
      : context_(*context::build_app_context(context::AssetTable{})),
        bus_([this](const std::string& label, std::string_view name, const OrderedJson& payload,
                    const std::vector<std::uint64_t>&) {
          std::lock_guard lock(mutex_);
          deliveries_.push_back({label, std::string(name), payload});
        }) {
    // The headless backend's own, and the system's that every backend has.
    services_.credentials = std::make_shared<platform::headless::MemoryCredentialStore>();
    services_.power = std::make_shared<platform::headless::JournalPower>();
    // Passing *this from the constructor works here because the body runs after all the members
    // have been built.
    services_.audio = platform::headless::make_headless_audio_host(*this);
    services_.child_processes = platform::linux_os::make_child_process_runner();
    services_.processes = platform::linux_os::make_process_table();
  }

  context::AppContext context_;
  // Mutable so that the const getters can lock it; guards deliveries_ and emits_.
  mutable std::mutex mutex_;
  std::vector<PageDelivery> deliveries_;
  int emits_ = 0;
  // Declared after the mutex and the list its callback uses, so it is destroyed before them.
  platform::EventBus bus_;
  platform::StateRegistry states_;
  FakePaths paths_;
  platform::Services services_;
};

using testsupport::json_of;
using testsupport::make_request;
using testsupport::ReplyBox;

}  // namespace zorvi::shell::testing
