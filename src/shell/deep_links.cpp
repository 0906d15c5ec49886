/*
 * Turns incoming URLs into sign-in tokens and app routes and passes them to the front end. Links
 * that arrive while running come through the listener into handle_deep_link_urls, which stores,
 * announces and then focuses; start-up links go through store_startup_links, which only stores.
 * Both fill the same two pending slots, which the take commands at the end empty.
 */
#include "shell/deep_links.h"

#include <optional>
#include <string>
#include <vector>

#include "base/url.h"
#include "shell/app_link.h"
#include "platform/arguments.h"
#include "shell/module.h"
#include "platform/events.h"
#include "shell/focus.h"
#include "shell/pending_links.h"

namespace zorvi::shell {

namespace {

// All or nothing: one element that is not a string or does not parse discards the whole list. An
// empty array gives an empty list rather than nothing, so the caller still goes on to focus the
// window.
std::optional<std::vector<base::Url>> parse_url_list(const platform::Json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<base::Url> urls;
  urls.reserve(payload.size());
  for (const auto& element : payload) {
    if (!element.is_string()) return std::nullopt;
    auto url = base::Url::parse(element.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  return urls;
}

// A slot whose state is not registered is skipped; the caller still announces the value.
template <class Slot>
void store(platform::App& app, std::string value) {
  if (auto slot = app.state().try_get<Slot>()) slot->replace(std::move(value));
}

}  // namespace

void handle_deep_link_urls(platform::App& app, const platform::Json& payload) {
  auto urls = parse_url_list(payload);
  if (!urls) return;
  for (const auto& url : *urls) {
    if (auto token = magic_link_token(url)) {
      // Stored before it is announced, so a front end that reacts to the event by taking the token
      // can already find it. The token is copied here because the event still needs it.
      store<PendingMagicLink>(app, *token);
      (void)emit_event(app, kMagicLinkTokenEvent, platform::Json(*token));
    }
    if (auto route = parse_app_link(url)) {
      store<PendingAppLink>(app, *route);
      (void)emit_event_to(app, "main", kOpenAppEvent, platform::Json(*route));
    }
  }
  focus_main_window(app);
}

void store_startup_links(platform::App& app) {
  auto* deep_link = app.services().deep_link;
  if (!deep_link) return;
  auto current = deep_link->get_current();
  // The outer test covers a failed query, the inner one a start without links.
  if (!current || !*current) return;
  for (const auto& text : **current) {
    auto url = base::Url::parse(text);
    // Unlike the listener, this skips a bad URL alone and still keeps the links around it.
    if (!url) continue;
    if (auto token = magic_link_token(*url)) store<PendingMagicLink>(app, std::move(*token));
    if (auto route = parse_app_link(*url)) store<PendingAppLink>(app, std::move(*route));
  }
}

void listen_for_deep_links(platform::App& app) {
  // The application owns its listeners, so the reference cannot outlive it.
  app.listen(std::string(kDeepLinkEvent), [&app](const platform::Json& payload) { handle_deep_link_urls(app, payload); });
}

}  // namespace zorvi::shell

namespace zorvi::commands {

ZORVI_SYNC_COMMAND(take_pending_magic_link) {
  ZORVI_TRY_READ(request, slot, platform::borrow_state<shell::PendingMagicLink>(app, request, "state"));
  auto token = slot->take();
  // An empty slot is a normal answer, null, not an error.
  request.reply.resolve(token ? platform::Json(std::move(*token)) : platform::Json(nullptr));
}

ZORVI_SYNC_COMMAND(take_pending_app_link) {
  ZORVI_TRY_READ(request, slot, platform::borrow_state<shell::PendingAppLink>(app, request, "state"));
  auto route = slot->take();
  request.reply.resolve(route ? platform::Json(std::move(*route)) : platform::Json(nullptr));
}

}  // namespace zorvi::commands
