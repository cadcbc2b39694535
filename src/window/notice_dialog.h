// The already-running notice as a GTK information dialog, or on standard error when GTK cannot
// open a display.
#pragma once

#include "utils/single_instance.h"

namespace qv::window {

void show_notice(const utils::single_instance::Notice& notice);

}  // namespace qv::window
