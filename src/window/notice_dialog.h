// The dialogs of the start: the already-running notice as a GTK information dialog (on standard
// error when GTK cannot open a display), and what stopped the start as an error dialog.
#pragma once

#include <string>

#include "utils/single_instance.h"

namespace qv::window {

void show_notice(const utils::single_instance::Notice& notice);

// An error dialog with `title` and `text`, shown until the user closes it or an end signal
// comes; nothing without a display (the caller has written the text to standard error).
void show_failure(const std::string& title, const std::string& text);

}  // namespace qv::window
