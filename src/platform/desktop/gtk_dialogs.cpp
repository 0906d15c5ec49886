/*
 * Shows GTK message boxes, confirmations and file choosers without blocking the caller. Each
 * public method packs its arguments into a task that on_main runs at once or posts to the main
 * thread, where the parent window is looked up and the dialog built. The answer comes later
 * through the dialog's response signal, whose handler also disposes of the dialog. The callback
 * travels with the signal connection as heap data that the handlers here free.
 */
#include "platform/desktop/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <memory>

#include "platform/desktop/gobject_ptr.h"

namespace zorvi::platform::desktop {

namespace {

using PathDone = std::function<void(std::optional<std::filesystem::path>)>;

void on_message_response(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

// A box destroyed without an answer (its parent went away) still answers: not confirmed.
struct ConfirmState {
  std::function<void(bool)> done;
  void answer(bool yes) {
    if (!done) return;
    // The callback is moved out before it runs, so it fires at most once, even if it leads back
    // here or the state is freed afterwards.
    auto d = std::move(done);
    done = nullptr;
    d(yes);
  }
};

// Answers first, then destroys the box. Destroying it drops the signal connection, which ends in
// free_confirm_state; by then the callback is spent and its false answer does nothing.
void on_confirm_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<ConfirmState*>(data)->answer(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// GLib calls this when the connection's closure goes away, whether or not a button was pressed, so
// this is the one place that deletes the state.
void free_confirm_state(gpointer data, GClosure*) {
  std::unique_ptr<ConfirmState> state(static_cast<ConfirmState*>(data));
  state->answer(false);
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the heap copy made in run_chooser, so it is freed on every way out of this handler.
  std::unique_ptr<PathDone> done(static_cast<PathDone*>(data));
  std::optional<std::filesystem::path> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The name stays unset, and the callback gets nothing, when the choice has no local path, just
    // as when the user cancels.
    GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (name) picked = std::filesystem::path(name.get());
  }
  // The reference taken at creation.
  g_object_unref(dialog);
  if (*done) (*done)(std::move(picked));
}

void run_chooser(GtkWindow* parent, const std::string& title, GtkFileChooserAction action, const char* accept,
                 const std::string& suggested_name, PathDone done) {
  // A native chooser is a plain object that GTK does not own for us, unlike a toplevel widget. The
  // reference from this call must last until the response, where on_chooser_response drops it.
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action, accept, nullptr);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!suggested_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested_name.c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), new PathDone(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

GtkWidget* message_box(GtkWindow* parent, const std::string& title, const std::string& text, GtkMessageType type,
                       GtkButtonsType buttons) {
  // The text goes through "%s" so that percent signs in it appear as written instead of being read
  // as format codes.
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s", text.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  return box;
}

}  // namespace

// Off the main thread the task may run after the caller has returned, so tasks must own copies of
// what they use. The queue and parent_ are reached through this object, which must still exist
// then.
void DesktopDialogs::on_main(std::function<void()> task) {
  if (queue_.is_main_thread()) task();
  else queue_.post(std::move(task));
}

Status DesktopDialogs::message(const std::string& title, const std::string& text, MessageKind kind) {
  GtkMessageType type = kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                        : kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                     : GTK_MESSAGE_INFO;
  on_main([this, title, text, type] {
    GtkWidget* box = message_box(parent_ ? parent_() : nullptr, title, text, type, GTK_BUTTONS_OK);
    g_signal_connect(box, "response", G_CALLBACK(on_message_response), nullptr);
    gtk_widget_show(box);
  });
  // Success means the box was shown or queued; it does not wait for the user.
  return {};
}

void DesktopDialogs::confirm(const std::string& title, const std::string& text, std::function<void(bool)> done) {
  // The task's captures are const inside the lambda. Holding the callback behind a shared pointer
  // still lets it be moved out when the dialog is built, which also means the task can run only
  // once.
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(done));
  on_main([this, title, text, shared] {
    GtkWidget* box = message_box(parent_ ? parent_() : nullptr, title, text, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL);
    g_signal_connect_data(box, "response", G_CALLBACK(on_confirm_response), new ConfirmState{std::move(*shared)},
                          free_confirm_state, GConnectFlags(0));
    gtk_widget_show(box);
  });
}

void DesktopDialogs::pick_folder(const std::string& title, PathDone done) {
  auto shared = std::make_shared<PathDone>(std::move(done));
  on_main([this, title, shared] {
    run_chooser(parent_ ? parent_() : nullptr, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", {},
                std::move(*shared));
  });
}

void DesktopDialogs::pick_save_path(const std::string& title, const std::string& suggested_name, PathDone done) {
  // Kept behind a pointer for the same reason as in confirm.
  auto shared = std::make_shared<PathDone>(std::move(done));
  on_main([this, title, suggested_name, shared] {
    run_chooser(parent_ ? parent_() : nullptr, title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", suggested_name,
                std::move(*shared));
  });
}

}  // namespace zorvi::platform::desktop
