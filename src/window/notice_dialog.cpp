/*
 * Runs parentless modal dialogs in a nested GTK loop, so both calls block until the dialog is
 * answered; GTK is started first, since no widget can be made without a display.
 */
#include "window/notice_dialog.h"

#include <gtk/gtk.h>

#include "shell/end_signals.h"
#include "window/gtk_start.h"

namespace qv::window {

void show_notice(const utils::single_instance::Notice& notice) {
  if (!start_gtk()) {
    utils::single_instance::print_notice(notice);
    return;
  }
  // The parameter is a printf format, so the text goes through "%s": a percent sign in it stays
  // plain text.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", notice.body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), notice.title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void show_failure(const std::string& title, const std::string& text) {
  if (!start_gtk()) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quorvanta Divuvaz");
  // The handler gives the response of the Close button, which makes gtk_dialog_run below return.
  const shell::EndSignals end_signals(
      [dialog](int) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE); });
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace qv::window
