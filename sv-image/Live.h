#pragma once

#include <atomic>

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
};

}  // namespace svimage
