/*
 * Registers page and native listeners under ids from one counter and turns each emit into a single
 * batched delivery to the pages, followed by direct calls of the native handlers. One mutex guards
 * both maps and the counter. An emit collects its recipients under the lock and delivers without
 * it, so registrations made meanwhile miss that event.
 */
#include "platform/event_bus.h"

#include "base/json.h"

namespace zorvi::platform {

// An empty name passes, since the loop meets no character to refuse.
bool is_valid_event_name(std::string_view name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<const std::string> serialize_event_payload(const OrderedJson& payload) {
  return std::make_shared<const std::string>(base::to_compact(payload));
}

// Unrolls a batch into one call per page, in label order because emit fills it from a sorted map.
EventBus::EventBus(PageDelivery deliver)
    : deliver_([per_page = std::move(deliver)](const PageEvent& event) {
        for (const auto& page : event.pages) per_page(page.webview_label, event.name, event.payload, page.listener_ids);
      }) {}

std::uint64_t EventBus::listen_page(const std::string& webview_label, std::string name) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  pages_.emplace(id, PageListener{webview_label, std::move(name)});
  return id;
}

void EventBus::unlisten_page(const std::string& webview_label, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(id);
  // The label has to match as well as the id, so a page can't remove another page's listener.
  if (it != pages_.end() && it->second.webview_label == webview_label) pages_.erase(it);
}

void EventBus::forget_page(const std::string& webview_label) {
  std::lock_guard lock(mutex_);
  std::erase_if(pages_, [&](const auto& kv) { return kv.second.webview_label == webview_label; });
}

ListenerId EventBus::listen_native(std::string name, EventHandler handler) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  // Shared ownership lets emit keep a handler alive while it runs, even if it is unlistened
  // meanwhile.
  natives_.emplace(id, NativeListener{std::move(name), std::make_shared<EventHandler>(std::move(handler))});
  return id;
}

void EventBus::unlisten_native(ListenerId id) {
  std::lock_guard lock(mutex_);
  natives_.erase(id);
}

void EventBus::emit(const EventTarget& target, std::string_view name, const OrderedJson& payload,
                    std::shared_ptr<const std::string> payload_json) {
  std::map<std::string, std::vector<std::uint64_t>> per_page;
  std::vector<std::shared_ptr<EventHandler>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, l] : pages_) {
      if (l.name != name) continue;
      // A target without a label reaches every page; native listeners ignore the target.
      if (target.label && l.webview_label != *target.label) continue;
      per_page[l.webview_label].push_back(id);
    }
    for (const auto& [id, l] : natives_)
      if (l.name == name) handlers.push_back(l.handler);
  }
  // Called outside the lock: handlers may emit or listen in turn.
  if (!per_page.empty()) {
    // The event refers to the caller's name and payload, so a delivery that finishes later must
    // copy them.
    PageEvent event{name, payload, payload_json ? std::move(payload_json) : serialize_event_payload(payload), {}};
    event.pages.reserve(per_page.size());
    for (auto& [label, ids] : per_page) event.pages.push_back({label, std::move(ids)});
    deliver_(event);
  }
  for (const auto& h : handlers) (*h)(payload);
}

}  // namespace zorvi::platform
