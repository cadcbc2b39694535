// GTK started once for the process, with the process locale left alone.
#pragma once

namespace qv::window {

// True when GTK could open a display; the first call decides for the whole process.
bool start_gtk();

}  // namespace qv::window
