#pragma once

#include <atomic>
#include <cstdint>

namespace svimage {

class Engine;

// How the standard-input reader reaches the engine for an out-of-band cancel. Published once at
// start-up with release order, so the reader sees either nothing or the fully built engine.
class Live {
 public:
  static Live& shared() {
    static Live live;
    return live;
  }

  std::atomic<Engine*> engine{nullptr};
  // Every request line numbered up to this one (counting from 1 in reading order) was followed
  // by a cancel: a generation among them that has not started yet ends as cancelled at once.
  std::atomic<uint64_t> cancelledThrough{0};
};

}  // namespace svimage
