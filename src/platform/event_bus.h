#pragma once
// Listeners of the pages (by webview label) and of native code, and delivery of events to them.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/json.h"

namespace zorvi::platform {

inline constexpr std::string_view kBadEventName = "only alphanumeric, '-', '/', ':', '_' permitted for event names: {}";

// Letters, digits, "-", "/", ":" and "_" only.
bool is_valid_event_name(std::string_view name);

// An event's payload as the pages read it: compact JSON text, made once per emit.
std::shared_ptr<const std::string> serialize_event_payload(const OrderedJson& payload);

struct PageListeners {
  std::string webview_label;
  std::vector<std::uint64_t> listener_ids;
};

// One emit as it reaches the pages: every page with listeners for it, all handed the same text.
struct PageEvent {
  std::string_view name;
  const OrderedJson& payload;
  std::shared_ptr<const std::string> payload_json;
  std::vector<PageListeners> pages;
};

// How a backend hands one emit to its pages.
using EventDelivery = std::function<void(const PageEvent& event)>;
// The same, one page at a time: the page's listener ids for that name.
using PageDelivery = std::function<void(const std::string& webview_label, std::string_view name,
                                        const OrderedJson& payload, const std::vector<std::uint64_t>& listener_ids)>;

class EventBus {
 public:
  explicit EventBus(EventDelivery deliver) : deliver_(std::move(deliver)) {}
  explicit EventBus(PageDelivery deliver);

  // A page listener, registered through the event service's `listen` command.
  std::uint64_t listen_page(const std::string& webview_label, std::string name);
  void unlisten_page(const std::string& webview_label, std::uint64_t id);
  // Drops a page's listeners when it navigates or closes.
  void forget_page(const std::string& webview_label);

  ListenerId listen_native(std::string name, EventHandler handler);
  void unlisten_native(ListenerId id);

  // Sends to the listeners registered now; nothing is kept for later listeners. The payload is
  // serialised at most once, or not at all when `payload_json` brings its text.
  void emit(const EventTarget& target, std::string_view name, const OrderedJson& payload,
            std::shared_ptr<const std::string> payload_json = nullptr);

 private:
  struct PageListener {
    std::string webview_label;
    std::string name;
  };
  struct NativeListener {
    std::string name;
    std::shared_ptr<EventHandler> handler;
  };
  EventDelivery deliver_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, PageListener> pages_;
  std::map<ListenerId, NativeListener> natives_;
};

}  // namespace zorvi::platform
