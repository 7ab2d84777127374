/*
 * Runs queued functions in order on one thread. The queue and both flags change only under lock_,
 * and one condition variable serves the worker and draining callers alike, hence notify_all: a
 * single wake-up could reach the wrong waiter.
 */
#include "Platform/Serving/SerialWorker.h"

namespace platform::serving {

SerialWorker::SerialWorker() : worker_([this] { run(); }) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void SerialWorker::submit(std::function<void()> item) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    items_.push_back(std::move(item));
  }
  changed_.notify_all();
}

void SerialWorker::drain() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return items_.empty() && !busy_; });
}

void SerialWorker::run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [&] { return !items_.empty() || stopping_; });
    // Stopping counts only once the queue is empty, so items queued before destruction still run.
    if (items_.empty()) return;
    std::function<void()> item = std::move(items_.front());
    items_.pop_front();
    // Set before the lock is released, or drain would see an empty queue and return while this
    // item runs.
    busy_ = true;
    hold.unlock();
    item();
    hold.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace platform::serving
