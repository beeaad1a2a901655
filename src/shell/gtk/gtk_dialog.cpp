// Modal dialogs on the main thread: the message dialog the application asks
// for, and the About panel of the menu. Each runs a nested loop until
// answered, so posted main-thread work keeps running meanwhile.
#include "shell/gtk/gtk_backend.hpp"

namespace talvo::shell::gtk {

bool run_message_dialog(const MessageDialog& dialog) {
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
  GtkWidget* widget =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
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
  gint response = gtk_dialog_run(GTK_DIALOG(widget));
  gtk_widget_destroy(widget);
  return response == GTK_RESPONSE_OK;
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
