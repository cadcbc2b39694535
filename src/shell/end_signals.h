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
  // that comes while no loop runs waits for the next one. Afterwards the default actions return.
  explicit EndSignals(std::function<void(int signal)> on_signal);
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

 private:
  struct Watch {
    EndSignals* owner = nullptr;
    int signal = 0;
    unsigned source = 0;
  };
  std::function<void(int)> on_signal_;
  std::array<Watch, SIGNALS.size()> watches_;
};

}  // namespace qv::shell
