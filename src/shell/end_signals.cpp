/*
 * Routes the end signals through one set of GLib sources shared by all living EndSignals objects.
 * The first object installs the sources, the last one removes them, and dispatch hands each signal
 * to the newest object.
 */
#include "shell/end_signals.h"

#include <glib-unix.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace qv::shell {
namespace {

struct Watches {
  std::mutex mutex;  // guards takers and sources
  std::vector<EndSignals*> takers;
  std::array<unsigned, EndSignals::SIGNALS.size()> sources{};
};

Watches& watches() {
  static Watches all;
  return all;
}

}  // namespace

EndSignals::EndSignals(std::function<void(int signal)> on_signal)
    : on_signal_(std::move(on_signal)) {
  Watches& all = watches();
  std::lock_guard lock(all.mutex);
  if (all.takers.empty()) {
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
      all.sources[i] =
          g_unix_signal_add(SIGNALS[i], &EndSignals::dispatch, GINT_TO_POINTER(SIGNALS[i]));
    }
  }
  all.takers.push_back(this);
}

EndSignals::~EndSignals() {
  Watches& all = watches();
  std::lock_guard lock(all.mutex);
  std::erase(all.takers, this);
  if (all.takers.empty()) {
    for (unsigned& source : all.sources) {
      g_source_remove(source);
      source = 0;
    }
  }
}

int EndSignals::dispatch(void* signal) {
  Watches& all = watches();
  // The callback is copied under the lock and run after its release, so it may itself create or
  // destroy an EndSignals: the mutex is not recursive, and the copy outlives its object.
  std::function<void(int)> taker;
  {
    std::lock_guard lock(all.mutex);
    if (!all.takers.empty()) taker = all.takers.back()->on_signal_;
  }
  if (taker) taker(GPOINTER_TO_INT(signal));
  return G_SOURCE_CONTINUE;
}

}  // namespace qv::shell
