/*
 * Runs submitted items on one worker thread, with lock_ guarding the queue and both flags, and
 * changed_ waking the worker and the callers of drain alike.
 */
#include "sv-audio/Engine/WorkQueue.h"

namespace svaudio {

// worker_ is declared last, so the mutex, queue and flags that run() uses exist before the thread
// starts.
WorkQueue::WorkQueue() : worker_([this] { run(); }) {}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void WorkQueue::submit(std::function<void()> item) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    items_.push_back(std::move(item));
  }
  // Waiters in drain share this condition variable, so waking just one thread could miss the
  // worker.
  changed_.notify_all();
}

void WorkQueue::drain() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return items_.empty() && !busy_; });
}

void WorkQueue::run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [&] { return !items_.empty() || stopping_; });
    // Reached with an empty queue only when stopping_ is set; items still queued at that point run
    // first.
    if (items_.empty()) return;
    std::function<void()> item = std::move(items_.front());
    items_.pop_front();
    busy_ = true;
    // Unlocked so that other threads, or the item itself, can submit meanwhile; busy_ keeps drain
    // waiting although the item has left the queue.
    hold.unlock();
    item();
    hold.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace svaudio
