/*
 * Turns key presses into global shortcuts by grabbing keys on the X root window and watching all X
 * events through a GDK filter. Registering and unregistering go through queue_ to grab() and
 * ungrab(), which talk to the X server and keep grabs_ in step with it. Key events then come to
 * handle_x_event(), which looks them up in grabs_ and calls the handler. The mutex guards grabs_
 * and the handler, and is never held while the handler runs. attach() must have run for a grabbed
 * key to be reported.
 */
#include "platform/desktop/x11_global_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's Status macro would rename the platform layer's Status type.
#undef Status

#include <algorithm>

#include "base/strcat.h"
#include "platform/desktop/x11_keys.h"

namespace zorvi::platform::desktop {

namespace {

constexpr std::string_view kHeldElsewhere = "HotKey already registered by another application: {}";
constexpr std::string_view kLoopEnded = "the event loop has ended";

// Null when GTK has no display or runs on another backend such as Wayland. attach() then does
// nothing and grab() reports an error.
Display* x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

GdkFilterReturn filter_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  return static_cast<DesktopShortcuts*>(self)->handle_x_event(xevent) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

bool is_grab_mode(int mode) { return mode == NotifyGrab || mode == NotifyUngrab; }

}  // namespace

// The filter holds a raw pointer to this object, so it must be gone before the object is.
DesktopShortcuts::~DesktopShortcuts() { detach(); }

void DesktopShortcuts::detach() {
  if (!attached_) return;
  // GDK finds the filter by function and data together, so both must be the same as in attach().
  gdk_window_remove_filter(nullptr, filter_x_event, this);
  attached_ = false;
}

void DesktopShortcuts::attach() {
  Display* dpy = x_display();
  if (!dpy || attached_) return;
  Bool supported = False;
  // With detectable auto-repeat a held key sends repeated presses without a release between them.
  // handle_x_event() relies on that to tell a repeat from a new press.
  XkbSetDetectableAutoRepeat(dpy, True, &supported);
  int event = 0, error = 0;
  // An opcode of -1 matches no event, which turns off the XInput focus handling when the extension
  // is absent.
  if (!XQueryExtension(dpy, "XInputExtension", &xinput_opcode_, &event, &error)) xinput_opcode_ = -1;
  // A null window makes the filter see the events of all windows, including key events sent to the
  // root window, which belong to none of ours.
  gdk_window_add_filter(nullptr, filter_x_event, this);
  attached_ = true;
}

// Returning true keeps the event from GTK; false lets it through, with its focus mode possibly
// rewritten.
bool DesktopShortcuts::handle_x_event(void* raw) {
  auto* ev = static_cast<XEvent*>(raw);
  // A grab of ours (or any global hotkey's) moves the keyboard focus to the root window for as
  // long as the key is held. That is no real change of focus: a window that hides when it loses
  // the focus must not hide because its own hotkey was pressed. A change while the key is held
  // (the hotkey's handler hides or shows a window) is a real one, though GTK would ignore it.
  if (ev->type == FocusIn || ev->type == FocusOut) {
    if (is_grab_mode(ev->xfocus.mode)) return true;
    if (ev->xfocus.mode == NotifyWhileGrabbed) ev->xfocus.mode = NotifyNormal;
  }
  // The same focus rule for XInput 2 events, whose details are in the cookie's data and can be
  // read only once that has been fetched.
  if (ev->type == GenericEvent && ev->xcookie.extension == xinput_opcode_ && ev->xcookie.data &&
      (ev->xcookie.evtype == XI_FocusIn || ev->xcookie.evtype == XI_FocusOut)) {
    auto* focus = static_cast<XIFocusInEvent*>(ev->xcookie.data);
    if (focus->mode == XINotifyGrab || focus->mode == XINotifyUngrab) return true;
    if (focus->mode == XINotifyWhileGrabbed) focus->mode = XINotifyNormal;
  }
  if (ev->type != KeyPress && ev->type != KeyRelease) return false;

  bool pressed = ev->type == KeyPress;
  unsigned mods = significant_modifiers(ev->xkey.state);
  ShortcutHandler handler;
  std::optional<ShortcutKey> fired;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(grabs_.begin(), grabs_.end(),
                           [&](const Grab& g) { return g.keycode == ev->xkey.keycode && g.modifiers == mods; });
    if (it == grabs_.end()) {
      // A release after the modifiers went up first still ends the press.
      if (!pressed)
        for (auto& g : grabs_)
          if (g.keycode == ev->xkey.keycode && g.down) {
            g.down = false;
            fired = g.key;
          }
      if (!fired) return false;
    } else {
      // An auto-repeat of a key already down: swallowed without calling the handler again.
      if (pressed && it->down) return true;
      it->down = pressed;
      fired = it->key;
    }
    // Copied so that it can be called after the lock is released. The mutex is not recursive, so a
    // handler that asks is_registered() would otherwise deadlock.
    handler = handler_;
  }
  if (handler) handler(*fired, pressed ? ShortcutState::Pressed : ShortcutState::Released);
  return true;
}

Status DesktopShortcuts::grab(const ShortcutKey& key) {
  Display* dpy = x_display();
  if (!dpy) return std::unexpected("global shortcuts need an X11 display");
  auto keysym = keysym_for_key(key.key);
  if (!keysym) return std::unexpected(base::cat("unknown key ", key.key));
  KeyCode keycode = XKeysymToKeycode(dpy, *keysym);
  // The keysym exists, but the current keyboard layout has no key that produces it.
  if (keycode == 0) return std::unexpected(base::cat("the key ", key.key, " is not on this keyboard"));
  unsigned mods = modifier_mask(key);
  {
    std::lock_guard lock(mutex_);
    if (std::any_of(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.key == key; }))
      return std::unexpected(base::fmt(kShortcutAlreadyRegistered, shortcut_text(key)));
  }
  GdkDisplay* display = gdk_display_get_default();
  ::Window root = DefaultRootWindow(dpy);
  // A refused grab comes back later as an X error, which would normally end the program. The trap
  // catches it, and XSync makes sure it has arrived before the trap is read.
  gdk_x11_display_error_trap_push(display);
  // The server compares modifiers exactly, so the key is grabbed once with each ignored lock mask;
  // otherwise an active lock key would stop the shortcut. Async modes keep the keyboard from
  // freezing during the grab.
  for (unsigned lock_mask : kIgnoredLockMasks) XGrabKey(dpy, keycode, mods | lock_mask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  if (gdk_x11_display_error_trap_pop(display) != 0) {
    // Another client holds the key (BadAccess); drop whatever part of it we did get.
    gdk_x11_display_error_trap_push(display);
    for (unsigned lock_mask : kIgnoredLockMasks) XUngrabKey(dpy, keycode, mods | lock_mask, root);
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    return std::unexpected(base::fmt(kHeldElsewhere, shortcut_text(key)));
  }
  std::lock_guard lock(mutex_);
  // Recorded only after the server granted every variant, so an entry in grabs_ stands for a
  // complete grab.
  grabs_.push_back(Grab{key, keycode, mods});
  return {};
}

Status DesktopShortcuts::ungrab(const ShortcutKey& key) {
  Grab grab;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.key == key; });
    if (it == grabs_.end()) return std::unexpected(base::fmt(kShortcutNotRegistered, shortcut_text(key)));
    grab = *it;
    // The entry goes first, so the shortcut counts as unregistered even when there is no display
    // left to release it on.
    grabs_.erase(it);
  }
  Display* dpy = x_display();
  if (!dpy) return {};
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  // Uses the keycode and modifiers saved at grab time: translating the key again could give
  // another keycode after a layout change.
  for (unsigned lock_mask : kIgnoredLockMasks)
    XUngrabKey(dpy, grab.keycode, grab.modifiers | lock_mask, DefaultRootWindow(dpy));
  XSync(dpy, False);
  gdk_x11_display_error_trap_pop_ignored(display);
  return {};
}

Status DesktopShortcuts::register_shortcut(const ShortcutKey& key) {
  // The last argument is the result for when the main loop can no longer run the call.
  return call_on_main<Status>(queue_, [&] { return grab(key); }, std::unexpected(std::string(kLoopEnded)));
}

Status DesktopShortcuts::unregister_shortcut(const ShortcutKey& key) {
  return call_on_main<Status>(queue_, [&] { return ungrab(key); }, std::unexpected(std::string(kLoopEnded)));
}

bool DesktopShortcuts::is_registered(const ShortcutKey& key) const {
  // Reads grabs_ directly under the mutex, with no trip through the queue.
  std::lock_guard lock(mutex_);
  return std::any_of(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.key == key; });
}

void DesktopShortcuts::set_handler(ShortcutHandler handler) {
  // An event already being handled may still call the previous handler, from the copy it took.
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

}  // namespace zorvi::platform::desktop
