#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::serving {

// A serial work queue: one worker thread runs the submitted items one at a time, in submission
// order, while the submitting thread goes on (reading requests, say).
class SerialWorker {
 public:
  SerialWorker();
  ~SerialWorker();  // runs the queued items, then stops the worker
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void submit(std::function<void()> item);
  // Returns once every item submitted before the call has run.
  void drain();

 private:
  void run();

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> items_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace platform::serving
