/*
 * A mutex-guarded queue of lines between threads: next sleeps until a line is there or the queue
 * is finished.
 */
#include "sv-image/RequestStream.h"

namespace svimage {

void RequestStream::append(std::string line) {
  {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(std::move(line));
  }
  available.notify_one();
}

void RequestStream::finish() {
  {
    std::lock_guard<std::mutex> guard(lock);
    finished = true;
  }
  available.notify_all();
}

std::optional<std::string> RequestStream::next() {
  std::unique_lock<std::mutex> guard(lock);
  available.wait(guard, [this] { return finished || !lines.empty(); });
  // Lines queued before the finish are still handed out; only an empty queue ends it.
  if (lines.empty()) return std::nullopt;
  std::string line = std::move(lines.front());
  lines.pop_front();
  return line;
}

}  // namespace svimage
