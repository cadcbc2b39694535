// GTK started once for the process, with the process locale left alone and the desktop's
// recent-files list kept out of the program's dialogs.
#pragma once

namespace qv::window {

// True when GTK could open a display; the first call decides for the whole process.
bool start_gtk();

}  // namespace qv::window
