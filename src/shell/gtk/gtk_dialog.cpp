// Dialogs on the main thread: the message dialog the application asks for,
// and the About panel of the menu. A message dialog is not modal: it stays
// above the main window while that window and its menu go on working, and
// its answer is handed back when it ends.
#include <memory>

#include "shell/gtk/gtk_backend.hpp"

namespace talvo::shell::gtk {
namespace {

// Owned by the dialog widget; delivers its answer once.
struct PendingAnswer {
  std::function<void(bool)> answered;
  void give(bool ok) {
    if (!answered) return;
    auto fn = std::move(answered);
    answered = nullptr;
    fn(ok);
  }
};

void on_response(GtkDialog* widget, gint response, gpointer data) {
  static_cast<PendingAnswer*>(data)->give(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(widget));
}

// A dialog destroyed without an answer (its parent closed, the application
// ending) declines.
void on_destroy(GtkWidget*, gpointer data) { static_cast<PendingAnswer*>(data)->give(false); }

}  // namespace

void open_message_dialog(GtkWindow* parent, const MessageDialog& dialog, std::function<void(bool)> answered) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  switch (dialog.kind) {
    case DialogKind::info:
      type = GTK_MESSAGE_INFO;
      break;
    case DialogKind::warning:
      type = GTK_MESSAGE_WARNING;
      break;
    case DialogKind::error:
      type = GTK_MESSAGE_ERROR;
      break;
  }
  GtkButtonsType buttons = dialog.ok_cancel_labels ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK;
  GtkWidget* widget = gtk_message_dialog_new(parent, GtkDialogFlags(0), type, buttons, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  gtk_window_set_position(GTK_WINDOW(widget), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  if (dialog.ok_cancel_labels) {
    // The labels are the application's texts, shown as given: no mnemonics.
    GtkWidget* decline =
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_cancel_labels->second.c_str(), GTK_RESPONSE_CANCEL);
    gtk_button_set_use_underline(GTK_BUTTON(decline), FALSE);
    GtkWidget* accept =
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_cancel_labels->first.c_str(), GTK_RESPONSE_OK);
    gtk_button_set_use_underline(GTK_BUTTON(accept), FALSE);
    // Enter answers with the accept button, as the prompt's default action;
    // Escape (or closing the dialog) declines.
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
    gtk_widget_grab_focus(accept);
  } else {
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
  }
  auto* pending = new PendingAnswer{std::move(answered)};
  g_object_set_data_full(G_OBJECT(widget), "talvo-pending-answer", pending,
                         +[](gpointer p) { delete static_cast<PendingAnswer*>(p); });
  g_signal_connect(widget, "response", G_CALLBACK(on_response), pending);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), pending);
  gtk_window_present(GTK_WINDOW(widget));
}

bool run_message_dialog(GtkWindow* parent, const MessageDialog& dialog) {
  // Only for a dialog asked for on the main thread itself: a nested loop
  // serves everything else until the answer arrives.
  struct Wait {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool done = false;
    bool ok = false;
  };
  auto wait = std::make_shared<Wait>();
  open_message_dialog(parent, dialog, [wait](bool ok) {
    wait->done = true;
    wait->ok = ok;
    g_main_loop_quit(wait->loop);
  });
  if (!wait->done) g_main_loop_run(wait->loop);
  g_main_loop_unref(wait->loop);
  return wait->ok;
}

void run_about_dialog(GtkWindow* parent, const AboutInfo& about) {
  GtkWidget* widget = gtk_about_dialog_new();
  GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(widget);
  gtk_about_dialog_set_program_name(dialog, about.name.c_str());
  gtk_about_dialog_set_version(dialog, about.version.c_str());
  gtk_about_dialog_set_copyright(dialog, about.copyright.c_str());
  if (!about.website.empty()) gtk_about_dialog_set_website(dialog, about.website.c_str());
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(widget), parent);
  gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
  gtk_dialog_run(GTK_DIALOG(widget));
  gtk_widget_destroy(widget);
}

}  // namespace talvo::shell::gtk
