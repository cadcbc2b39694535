#include "window/gtk_start.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace qv::window {

bool start_gtk() {
  static std::once_flag started;
  static bool usable = false;
  std::call_once(started, [] {
    // Numbers must never print or parse by the user's locale.
    gtk_disable_setlocale();
    // Without a session bus GSettings' dconf backend warns at every read: settings then live
    // in memory for the run, unless a backend is chosen already.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    const bool session_bus =
        (bus != nullptr && *bus != '\0') ||
        (runtime != nullptr && *runtime != '\0' &&
         std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored));
    if (!session_bus) ::setenv("GSETTINGS_BACKEND", "memory", 0);
    usable = gtk_init_check(nullptr, nullptr);
    // The program's file dialogs leave nothing in the desktop's recent-files list.
    if (usable) {
      g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
    }
  });
  return usable;
}

}  // namespace qv::window
