#include "AudioCommon/LiveAudio/FullDuplexPlayback.h"

#include <algorithm>
#include <cstring>

namespace audio {

namespace {

// A fixed ring of pointers for one producer thread and one consumer thread, without a lock.
template <typename T>
class PointerQueue {
 public:
  explicit PointerQueue(size_t slots) : slots_(slots + 1), items_(new std::atomic<T*>[slots + 1]) {}
  bool push(T* item) {
    const size_t w = write_.load(std::memory_order_relaxed), next = (w + 1) % slots_;
    if (next == read_.load(std::memory_order_acquire)) return false;
    items_[w].store(item, std::memory_order_relaxed);
    write_.store(next, std::memory_order_release);
    return true;
  }
  T* pop() {
    const size_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return nullptr;
    T* item = items_[r].load(std::memory_order_relaxed);
    read_.store((r + 1) % slots_, std::memory_order_release);
    return item;
  }

 private:
  const size_t slots_;
  std::unique_ptr<std::atomic<T*>[]> items_;
  std::atomic<size_t> write_{0}, read_{0};
};

constexpr size_t kQueueSlots = 4096;

}  // namespace

struct FullDuplexPlayback::Buffer {
  std::vector<float> samples;
  size_t offset = 0;
  int64_t generation = 0;
};

// One generation's queue of buffers: the render side plays them in order and hands each played
// buffer back for the completion side to count and free.
class FullDuplexPlayback::Node {
 public:
  explicit Node(int64_t generation) : generation(generation), scheduled_(kQueueSlots), completed_(kQueueSlots) {}
  ~Node() {
    delete current_;
    while (Buffer* b = scheduled_.pop()) delete b;
    while (Buffer* b = completed_.pop()) delete b;
  }

  const int64_t generation;
  bool schedule(Buffer* buffer) { return scheduled_.push(buffer); }
  std::atomic<bool> playing{false};
  Buffer* takeCompleted() { return completed_.pop(); }

  void render(float* out, size_t count) {
    size_t n = 0;
    while (playing.load(std::memory_order_acquire) && n < count) {
      if (!current_) current_ = scheduled_.pop();
      if (!current_) break;
      const size_t m = std::min(current_->samples.size() - current_->offset, count - n);
      std::memcpy(out + n, current_->samples.data() + current_->offset, m * sizeof(float));
      current_->offset += m;
      n += m;
      if (current_->offset >= current_->samples.size()) {
        completed_.push(current_);  // the queues are the same size: there is always room
        current_ = nullptr;
      }
    }
    std::memset(out + n, 0, (count - n) * sizeof(float));
  }

 private:
  PointerQueue<Buffer> scheduled_, completed_;
  Buffer* current_ = nullptr;  // render side only
};

FullDuplexPlayback::FullDuplexPlayback(int64_t prebufferFrames)
    : prebufferFrames_(prebufferFrames), prebufferTarget_(prebufferFrames) {}

FullDuplexPlayback::~FullDuplexPlayback() { stop(); }

int64_t FullDuplexPlayback::start() {
  stop();
  std::lock_guard<std::mutex> hold(lock_);
  ++generation_;
  node_ = std::make_shared<Node>(generation_);
  rendering_.store(node_.get(), std::memory_order_release);
  running_ = true;
  prebufferTarget_ = prebufferFrames_;
  started_ = false;
  statistics_ = {};
  return generation_;
}

void FullDuplexPlayback::stop() {
  std::shared_ptr<Node> node;
  {
    std::lock_guard<std::mutex> hold(lock_);
    running_ = false;
    ++generation_;  // work of the run that ends is ignored from now on
    node = std::move(node_);
    rendering_.store(nullptr, std::memory_order_release);
    for (Buffer* b : prebuffer_) delete b;
    prebuffer_.clear();
    prebufferTarget_ = prebufferFrames_;
    started_ = false;
  }
  // The owner stops the render side (the stream) before it drops this object or starts again,
  // so the node can go here.
}

void FullDuplexPlayback::enqueue(std::vector<float> samples, int64_t generation) {
  if (samples.empty()) return;
  std::vector<Buffer*> ready;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!running_ || generation != generation_) return;
    auto* buffer = new Buffer{std::move(samples), 0, generation};
    if (started_) {
      schedule(buffer);
      node_->playing.store(true, std::memory_order_release);
      return;
    }
    prebuffer_.push_back(buffer);
    if (static_cast<int64_t>(prebuffer_.size()) < prebufferTarget_) return;
    ready.swap(prebuffer_);
    for (Buffer* b : ready) schedule(b);
    started_ = true;
    node_->playing.store(true, std::memory_order_release);
  }
}

void FullDuplexPlayback::schedule(Buffer* buffer) {
  // Under lock_, for the running generation.
  if (node_->schedule(buffer))
    ++statistics_.scheduledBuffers;
  else
    delete buffer;
}

void FullDuplexPlayback::render(float* out, size_t count) {
  Node* node = rendering_.load(std::memory_order_acquire);
  if (node)
    node->render(out, count);
  else
    std::memset(out, 0, count * sizeof(float));
}

void FullDuplexPlayback::collectCompletions() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!node_) return;
  while (Buffer* done = node_->takeCompleted()) {
    const bool current = done->generation == generation_ && running_;
    delete done;
    if (!current) continue;
    ++statistics_.completedBuffers;
    if (statistics_.completedBuffers != statistics_.scheduledBuffers) continue;
    // The player ran dry: collect a larger jitter buffer before playing again.
    ++statistics_.underruns;
    started_ = false;
    prebufferTarget_ = std::min<int64_t>(32, std::max<int64_t>(8, 2 * prebufferFrames_));
    node_->playing.store(false, std::memory_order_release);
  }
}

FullDuplexPlayback::Statistics FullDuplexPlayback::statistics() const {
  std::lock_guard<std::mutex> hold(lock_);
  return statistics_;
}

bool FullDuplexPlayback::isPlaying() const {
  std::lock_guard<std::mutex> hold(lock_);
  return node_ && node_->playing.load(std::memory_order_acquire);
}

}  // namespace audio
