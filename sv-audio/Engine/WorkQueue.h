#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace svaudio {

// A serial queue: one worker thread runs the submitted items one at a time, in submission order.
class WorkQueue {
 public:
  WorkQueue();
  ~WorkQueue();  // finishes the queued items, then stops the worker
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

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

}  // namespace svaudio
