/*
 * Builds tray icons from an indicator object plus a GTK menu and keeps them in a list searched by
 * id. Creation and changes are carried to the main thread, where GTK must be used, while ids and
 * stored menus can be read elsewhere. The tray's mutex guards the list of icons; each icon has its
 * own for its options. An icon owns its indicator and its current menu, and clicks in that menu
 * reach the handler given at creation.
 */
#include "platform/desktop/indicator_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <system_error>

#include "context/app_context.h"
#include "platform/desktop/gobject_ptr.h"
#include "platform/desktop/installed_icon.h"

namespace zorvi::platform::desktop {

namespace {

constexpr std::string_view kLoopEnded = "the event loop has ended";

// One per menu entry, freed with its signal connection. The handler pointer refers to the icon's
// own member, so the entries must be gone before the icon is.
struct ItemClick {
  std::function<void(const std::string&)>* handler;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* click = static_cast<ItemClick*>(data);
  if (click->handler && *click->handler) (*click->handler)(click->id);
}

void free_item_click(gpointer data, GClosure*) { delete static_cast<ItemClick*>(data); }

std::expected<std::string, std::string> write_icon(const TrayIconImage& icon, const std::filesystem::path& folder,
                                                   const std::string& id) {
  // Four bytes per pixel with no row padding: a 32 by 32 image needs exactly 4096 bytes. Widening
  // to size_t before multiplying keeps large dimensions from wrapping in a narrower type.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
    return std::unexpected("the tray image is not a complete RGBA image");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("the tray image folder could not be created: " + ec.message());
  // The pixbuf borrows the pixels without copying them, so icon must stay alive until the file is
  // saved. The null arguments mean there is nothing to call when the pixbuf goes.
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
      static_cast<int>(icon.width * 4), nullptr, nullptr));
  std::string path = (folder / ("tray-" + id + ".png")).string();
  GError* raw = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &raw, nullptr)) {
    GErrorPtr error(raw);
    return std::unexpected(std::string("the tray image could not be written: ") + (error ? error->message : ""));
  }
  return path;
}

}  // namespace

class IndicatorTrayIcon : public TrayIcon {
 public:
  IndicatorTrayIcon(MainThreadQueue& queue, TrayOptions options, AppIndicator* indicator)
      : queue_(queue), options_(std::move(options)), indicator_(GObjectPtr<AppIndicator>::adopt(indicator)) {
    // A separate copy gives menu entries a fixed address to call through and lets clicks run
    // without taking the mutex.
    handler_ = options_.on_menu_item;
  }
  ~IndicatorTrayIcon() override {
    // Off the main thread (a handle kept past the loop's end) the objects are left to the exit.
    if (!queue_.is_main_thread()) {
      (void)menu_.release();
      (void)indicator_.release();
      return;
    }
    // Destroying the menu here, before the members go, disconnects the entries that point at
    // handler_.
    if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_.get()));
  }

  std::string id() const override { return options_.id; }

  Status set_menu(const Menu& menu) override {
    // Capturing the menu by reference works because the call waits for the result.
    return call_on_main<Status>(queue_, [&] { return apply_menu(menu); }, std::unexpected(std::string(kLoopEnded)));
  }

  Menu menu() const override {
    std::lock_guard lock(mutex_);
    return options_.menu;
  }

  Status set_tooltip(const std::string& tooltip) override {
    return call_on_main<Status>(
        queue_,
        [&]() -> Status {
          // The indicator's title carries the tooltip text. The lock is taken only for the stored
          // copy, which menu() may be reading alongside on another thread.
          app_indicator_set_title(indicator_.get(), tooltip.c_str());
          std::lock_guard lock(mutex_);
          options_.tooltip = tooltip;
          return {};
        },
        std::unexpected(std::string(kLoopEnded)));
  }

  // Main thread.
  Status apply_menu(const Menu& menu) {
    // Builds a complete new menu each time instead of editing the old one, so entries never mix
    // two versions.
    GtkWidget* widget = gtk_menu_new();
    for (const auto& item : menu.items) {
      GtkWidget* entry = nullptr;
      if (item.kind == MenuItem::Kind::Separator) {
        entry = gtk_separator_menu_item_new();
      } else {
        entry = item.kind == MenuItem::Kind::Check ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                                   : gtk_menu_item_new_with_label(item.text.c_str());
        // Set before the signal is connected: changing the check state makes GTK emit "activate",
        // which would otherwise reach the handler as if the user had clicked.
        if (item.kind == MenuItem::Kind::Check)
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), item.checked);
        gtk_widget_set_sensitive(entry, item.enabled);
        g_signal_connect_data(entry, "activate", G_CALLBACK(on_item_activate), new ItemClick{&handler_, item.id},
                              free_item_click, GConnectFlags(0));
      }
      gtk_widget_show(entry);
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
    }
    // A new widget starts with a floating reference; sinking it turns that into one this object
    // owns.
    auto fresh = GObjectPtr<GtkMenu>::adopt(GTK_MENU(g_object_ref_sink(widget)));
    // The indicator gets the new menu before the old one is destroyed, so it is not left showing a
    // dead widget.
    app_indicator_set_menu(indicator_.get(), fresh.get());
    if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_.get()));
    menu_ = std::move(fresh);
    std::lock_guard lock(mutex_);
    options_.menu = menu;
    return {};
  }

 private:
  MainThreadQueue& queue_;
  mutable std::mutex mutex_;
  TrayOptions options_;
  std::function<void(const std::string&)> handler_;  // main thread only
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkMenu> menu_;
};

DesktopTray::~DesktopTray() = default;

std::expected<std::shared_ptr<TrayIcon>, std::string> DesktopTray::create(TrayOptions options) {
  return call_on_main<std::expected<std::shared_ptr<TrayIcon>, std::string>>(
      queue_, [&] { return create_on_main(std::move(options)); }, std::unexpected(std::string(kLoopEnded)));
}

std::expected<std::shared_ptr<TrayIcon>, std::string> DesktopTray::create_on_main(TrayOptions options) {
  if (options.id.empty()) return std::unexpected("a tray icon needs an id");
  // This check and the insertion at the end take the lock separately. Running creation on the main
  // thread is what keeps two creations on different threads from claiming the same id.
  if (get(options.id)) return std::unexpected("a tray icon with the id " + options.id + " exists already");
  std::string icon_name;
  // The installed icon by its name (the windows' class), where the package put one.
  const std::string installed(context::kIdentifier);
  // An installed icon wins over the supplied pixels, and no file is written. With no image given,
  // neither branch runs and the name stays empty.
  if (!options.icon.rgba.empty() && has_installed_icon(installed, icon_folders())) {
    icon_name = installed;
  } else if (!options.icon.rgba.empty()) {
    auto path = write_icon(options.icon, icon_folder_(), options.id);
    if (!path) return std::unexpected(path.error());
    icon_name = *path;
  }
  AppIndicator* indicator =
      app_indicator_new(options.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return std::unexpected("the tray icon could not be created");
  if (!options.tooltip.empty()) app_indicator_set_title(indicator, options.tooltip.c_str());
  // Copied first, because options is moved into the icon on the next line.
  Menu menu = options.menu;
  auto icon = std::make_shared<IndicatorTrayIcon>(queue_, std::move(options), indicator);
  // On failure the shared pointer is dropped, and the indicator it adopted goes with it.
  if (auto ok = icon->apply_menu(menu); !ok) return std::unexpected(ok.error());
  // The icon is made active only once its menu is in place. The raw pointer is still valid here
  // because icon holds the reference.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  std::lock_guard lock(mutex_);
  icons_.push_back(icon);
  return icon;
}

void DesktopTray::clear() {
  std::vector<std::shared_ptr<IndicatorTrayIcon>> icons;
  {
    std::lock_guard lock(mutex_);
    // The icons are moved out under the lock and released after it, so their GTK teardown runs
    // without holding the mutex that get() needs. An icon whose handle is still held elsewhere
    // lives on until that handle is dropped.
    icons.swap(icons_);
  }
}

std::shared_ptr<TrayIcon> DesktopTray::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& i : icons_)
    if (i->id() == id) return i;
  return nullptr;
}

}  // namespace zorvi::platform::desktop
