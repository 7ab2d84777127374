#pragma once

#include <functional>
#include <thread>

namespace platform::serving {

// Long work that can end well when asked (a training run: finish the step, write what it has)
// takes Ctrl-C as such a request. While a StopSignals lives, the first SIGINT or SIGTERM calls
// `onStop` with the signal, once, on a thread of its own, and the process goes on; the next one
// ends the process as the signal would have, the live temporaries removed
// (files::LiveTemporaries). A signal the process was started to ignore (nohup) stays ignored.
// The handlers from before come back when it ends. One at a time in a process: a second one
// made while another lives takes no signals.
class StopSignals {
 public:
  explicit StopSignals(std::function<void(int signal)> onStop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::function<void(int)> onStop_;
  bool active_ = false;
  std::thread watcher_;  // waits for the handler's byte
};

}  // namespace platform::serving
