#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace platform::serving {

// An unbounded queue between threads: producers push, one consumer takes in order and waits
// for items. After finish() the consumer still takes what is queued, then gets none.
template <typename Item>
class BlockingQueue {
 public:
  void push(Item item) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      items_.push_back(std::move(item));
    }
    changed_.notify_one();
  }

  void finish() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      finished_ = true;
    }
    changed_.notify_all();
  }

  // The next item, waiting for one; none once finished and empty.
  std::optional<Item> next() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return finished_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  bool finished_ = false;
};

}  // namespace platform::serving
