#include "window/notice_dialog.h"

#include <gtk/gtk.h>

#include "window/gtk_start.h"

namespace qv::window {

void show_notice(const utils::single_instance::Notice& notice) {
  if (!start_gtk()) {
    utils::single_instance::print_notice(notice);
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", notice.body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), notice.title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace qv::window
