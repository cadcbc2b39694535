#include "shell/end_signals.h"

#include <glib-unix.h>

namespace qv::shell {

EndSignals::EndSignals(std::function<void(int signal)> on_signal)
    : on_signal_(std::move(on_signal)) {
  for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
    Watch& watch = watches_[i];
    watch.owner = this;
    watch.signal = SIGNALS[i];
    watch.source = g_unix_signal_add(
        watch.signal,
        [](gpointer data) -> gboolean {
          const auto* taken = static_cast<const Watch*>(data);
          taken->owner->on_signal_(taken->signal);
          return G_SOURCE_CONTINUE;
        },
        &watch);
  }
}

EndSignals::~EndSignals() {
  for (const Watch& watch : watches_) g_source_remove(watch.source);
}

}  // namespace qv::shell
