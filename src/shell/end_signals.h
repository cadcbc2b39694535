// The signals that ask the program to end — SIGTERM (a log-out, systemctl, kill), SIGINT and
// SIGHUP — taken on the GLib main loop, so that the program can end as a closed window ends it.
#pragma once

#include <signal.h>

#include <array>
#include <functional>

namespace qv::shell {

class EndSignals {
 public:
  static constexpr std::array<int, 3> SIGNALS = {SIGTERM, SIGINT, SIGHUP};

  // While the object lives, each of SIGNALS no longer ends the process: the next iteration of
  // the default GLib main context (the window loop) runs `on_signal` with its number. A signal
  // that comes while no loop runs waits for the next one. Objects nest: the one made last takes
  // the signals until it goes (the window showing now closes, whenever the signal came), and
  // after the last one the default actions return. Main thread only.
  explicit EndSignals(std::function<void(int signal)> on_signal);
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

 private:
  static int dispatch(void* signal);
  std::function<void(int)> on_signal_;
};

}  // namespace qv::shell
