#include "window/gtk_start.h"

#include <gtk/gtk.h>

#include <mutex>

namespace qv::window {

bool start_gtk() {
  static std::once_flag started;
  static bool usable = false;
  std::call_once(started, [] {
    // Numbers must never print or parse by the user's locale.
    gtk_disable_setlocale();
    usable = gtk_init_check(nullptr, nullptr);
  });
  return usable;
}

}  // namespace qv::window
