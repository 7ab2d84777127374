#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace svimage {

// The unbounded queue of request lines between the standard-input reader and the request loop.
class RequestStream {
 public:
  void append(std::string line);
  // No more lines will come; the loop still takes those already queued.
  void finish();
  // The next line in order, waiting for one; none once finished and empty.
  std::optional<std::string> next();

 private:
  std::mutex lock;
  std::condition_variable available;
  std::deque<std::string> lines;
  bool finished = false;
};

}  // namespace svimage
