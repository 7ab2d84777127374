#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace audio {

// The playback side of full-duplex audio, apart from the sound server: buffers wait behind a
// jitter buffer counted in buffers, go to the render side, and their completions are counted.
// Playback begins once the prebuffer target is waiting; each time the player runs dry (the end of
// an utterance included) that counts as an underrun, the target becomes min(32, max(8, 2 × the
// configured one)) and playback pauses until it is met again. Every start is a new generation:
// buffers and completions of an earlier one change nothing.
//
// Three sides, each on one thread at a time: the queue side (start, stop, enqueue), the render
// side (render, on the sound server's thread: no allocation, no lock) and the completion side
// (collectCompletions, which frees what the render side finished).
class FullDuplexPlayback {
 public:
  struct Statistics {
    int64_t scheduledBuffers = 0;
    int64_t completedBuffers = 0;
    int64_t underruns = 0;
    bool operator==(const Statistics&) const = default;
  };

  explicit FullDuplexPlayback(int64_t prebufferFrames);
  ~FullDuplexPlayback();
  FullDuplexPlayback(const FullDuplexPlayback&) = delete;
  FullDuplexPlayback& operator=(const FullDuplexPlayback&) = delete;

  // A new run: the queue, the target and the counters start afresh; gives its generation.
  int64_t start();
  // Nothing queued is played after this; what the render side holds is dropped.
  void stop();
  // One buffer of samples for `generation`; ignored when that run is not the running one.
  void enqueue(std::vector<float> samples, int64_t generation);

  void render(float* out, size_t count);
  void collectCompletions();

  Statistics statistics() const;
  bool isPlaying() const;

 private:
  struct Buffer;
  class Node;
  void schedule(Buffer* buffer);

  const int64_t prebufferFrames_;
  mutable std::mutex lock_;
  std::shared_ptr<Node> node_;  // the render side's queue of the running generation
  std::atomic<Node*> rendering_{nullptr};
  bool running_ = false;
  int64_t generation_ = 0;
  std::vector<Buffer*> prebuffer_;  // queue side only
  int64_t prebufferTarget_;
  bool started_ = false;
  Statistics statistics_;
};

}  // namespace audio
