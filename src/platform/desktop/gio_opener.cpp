/*
 * Hands addresses and files to the desktop's applications through GIO. URLs and paths both end as
 * a URI in launch_uri, which starts either a named application or the default handler. Revealing
 * items first asks the file manager over the session bus and falls back to opening a folder by the
 * same route.
 */
#include "platform/desktop/gio_opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <filesystem>

#include "base/url.h"
#include "platform/desktop/gobject_ptr.h"

namespace zorvi::platform::desktop {

namespace {

// Takes ownership of the error and frees it after copying its text; a null error gives the
// fallback.
std::string take_message(GError* raw, std::string_view fallback) {
  GErrorPtr error(raw);
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

// An installed application by desktop-file id ("org.example.App" or with ".desktop") or by
// the name of its executable.
GObjectPtr<GAppInfo> find_application(const std::string& with) {
  std::string id = with.ends_with(".desktop") ? with : with + ".desktop";
  if (auto* info = g_desktop_app_info_new(id.c_str())) return GObjectPtr<GAppInfo>::adopt(G_APP_INFO(info));
  // The list and its entries belong to the caller. The match therefore takes its own reference
  // before the whole list is released below.
  GList* all = g_app_info_get_all();
  GObjectPtr<GAppInfo> found;
  for (GList* l = all; l; l = l->next) {
    auto* info = static_cast<GAppInfo*>(l->data);
    const char* exe = g_app_info_get_executable(info);
    // The first match wins. An executable of "/usr/bin/viewer" is found by that full path or by
    // "viewer".
    if (!found && exe && (with == exe || std::filesystem::path(exe).filename() == with)) found = GObjectPtr<GAppInfo>::ref(info);
  }
  g_list_free_full(all, g_object_unref);
  return found;
}

Status launch_uri(const std::string& uri, const std::optional<std::string>& with) {
  GError* error = nullptr;
  if (with) {
    auto app = find_application(*with);
    // A named application that is not found is an error; the default handler does not step in.
    if (!app) return std::unexpected("no application named " + *with + " is installed");
    // A one-element list built on the stack, borrowing the string of uri, so there is nothing to
    // free after the launch.
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    if (!g_app_info_launch_uris(app.get(), &uris, nullptr, &error))
      return std::unexpected(take_message(error, "the application could not be started"));
    return {};
  }
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return std::unexpected(take_message(error, "no application opens this address"));
  return {};
}

}  // namespace

Status DesktopOpener::open_url(const std::string& url, const std::optional<std::string>& with) {
  if (!base::Url::parse(url)) return std::unexpected("not a valid URL: " + url);
  return launch_uri(url, with);
}

Status DesktopOpener::open_path(const std::string& path, const std::optional<std::string>& with) {
  auto file = GObjectPtr<GFile>::adopt(g_file_new_for_path(path.c_str()));
  GCharPtr uri(g_file_get_uri(file.get()));
  if (!uri) return std::unexpected("the path could not be opened: " + path);
  return launch_uri(uri.get(), with);
}

Status DesktopOpener::reveal_item_in_dir(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::unexpected("no path to reveal");
  // Shared by both steps below. The call is made only if the bus was reached, so at most one of
  // them sets it.
  GError* error = nullptr;
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (bus) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& p : paths) {
      auto file = GObjectPtr<GFile>::adopt(g_file_new_for_path(p.c_str()));
      GCharPtr uri(g_file_get_uri(file.get()));
      // The builder copies the string, so uri may be freed at the end of each pass.
      g_variant_builder_add(&uris, "s", uri.get());
    }
    // Blocks the calling thread for up to 5000 milliseconds. Building the argument tuple consumes
    // the builder, and the call consumes the tuple.
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems",
                                                  g_variant_new("(ass)", &uris, ""), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // The bus failure is dropped rather than reported; the caller sees the outcome of the fallback
  // instead. For "/home/u/a.txt" that opens "/home/u", and any further paths are ignored.
  if (error) g_error_free(error);
  return open_path(std::filesystem::path(paths.front()).parent_path().string(), std::nullopt);
}

}  // namespace zorvi::platform::desktop
