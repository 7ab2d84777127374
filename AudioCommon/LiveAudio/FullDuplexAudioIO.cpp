#include "AudioCommon/LiveAudio/FullDuplexAudioIO.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "AudioCommon/LiveAudio/EchoCancellation.h"
#include "AudioCommon/LiveAudio/LiveAudioLog.h"
#include "Platform/Audio/SoundServer.h"

namespace audio {

using platform::audio::MonoStream;
using platform::audio::SoundServer;

namespace {

thread_local bool onPlaybackQueue = false;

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

}  // namespace

struct FullDuplexAudioIO::Buffer {
  std::vector<float> samples;
  size_t offset = 0;
  uint64_t node = 0;
  int64_t generation = 0;
};

// The playback side's queue of buffers, read by the sound server's render callback: it plays
// them in order and hands each played buffer back, without allocating or locking.
class FullDuplexAudioIO::PlayerNode {
 public:
  explicit PlayerNode(uint64_t id) : id(id), scheduled_(4096), completed_(4096) {}
  ~PlayerNode() {
    delete current_;
    while (Buffer* b = scheduled_.pop()) delete b;
    while (Buffer* b = completed_.pop()) delete b;
  }

  const uint64_t id;
  bool schedule(Buffer* buffer) { return scheduled_.push(buffer); }
  void play() { playing_ = true; }
  void pause() { playing_ = false; }
  bool isPlaying() const { return playing_; }
  Buffer* takeCompleted() { return completed_.pop(); }

  void render(float* out, size_t count) {
    size_t n = 0;
    while (playing_ && n < count) {
      if (!current_) current_ = scheduled_.pop();
      if (!current_) break;
      const size_t m = std::min(current_->samples.size() - current_->offset, count - n);
      std::memcpy(out + n, current_->samples.data() + current_->offset, m * sizeof(float));
      current_->offset += m;
      n += m;
      if (current_->offset >= current_->samples.size()) {
        if (!completed_.push(current_)) delete current_;  // never: the queues are the same size
        current_ = nullptr;
      }
    }
    std::memset(out + n, 0, (count - n) * sizeof(float));
  }

 private:
  PointerQueue<Buffer> scheduled_, completed_;
  Buffer* current_ = nullptr;  // render side only
  std::atomic<bool> playing_{false};
};

void FullDuplexAudioIO::Configuration::validate() const {
  if (inputSampleRate < 1) throw FullDuplexAudioError::invalidConfiguration("input sample rate must be positive");
  if (outputSampleRate < 1) throw FullDuplexAudioError::invalidConfiguration("output sample rate must be positive");
  if (inputBufferFrames == 0) throw FullDuplexAudioError::invalidConfiguration("input buffer size must be positive");
  if (playbackPrebufferFrames < 1 || playbackPrebufferFrames > 32)
    throw FullDuplexAudioError::invalidConfiguration("playback prebuffer must be between 1 and 32 frames");
}

FullDuplexAudioIO::FullDuplexAudioIO(Configuration configuration)
    : configuration_(configuration), playbackPrebufferTarget_(configuration.playbackPrebufferFrames) {}

FullDuplexAudioIO::~FullDuplexAudioIO() { stop(); }

FullDuplexAudioIO::State FullDuplexAudioIO::state() const {
  std::lock_guard<std::mutex> hold(lock_);
  return audioState_;
}

FullDuplexAudioIO::Statistics FullDuplexAudioIO::statistics() const {
  std::lock_guard<std::mutex> hold(lock_);
  return {scheduledBuffers_, completedBuffers_, underruns_, microphoneLevel_};
}

std::string FullDuplexAudioIO::microphoneName() const {
  try {
    auto server = SoundServer::connect("microphone name");
    const auto wanted = server->serverInfo().defaultSource;
    for (const auto& source : server->sources())
      if (source.name == wanted && !source.description.empty()) return source.description;
  } catch (...) {
  }
  return "Default microphone";
}

void FullDuplexAudioIO::start(std::function<void(const std::vector<float>&)> onSamples) {
  configuration_.validate();
  stop();
  const auto fail = [&](const std::string& message) {
    capture_.reset();
    playback_.reset();
    server_.reset();
    std::lock_guard<std::mutex> hold(lock_);
    audioState_ = {State::Kind::failed, message};
  };
  std::shared_ptr<PlayerNode> node;
  try {
    server_ = SoundServer::connect("full-duplex audio");
    std::optional<std::string> source, sink;
    echoCancellationActive_ = false;
    if (configuration_.enableAEC) {
      if (const auto devices = EchoCancellingDevices::find(*server_)) {
        source = devices->source;
        sink = devices->sink;
        echoCancellationActive_ = true;
      } else {
        LiveAudioLog::fullDuplex.notice(
            "Echo cancellation asked for, but the sound server has no echo-cancel module loaded: running without it");
      }
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      node = std::make_shared<PlayerNode>(++nodeCounter_);
    }
    MonoStream::Playback playback;
    playback.device = sink;
    playback.latencyFrames = static_cast<uint32_t>(std::max<int64_t>(256, configuration_.outputSampleRate / 25));
    playback.render = [node](float* out, size_t count) { node->render(out, count); };
    playback_ = std::make_unique<MonoStream>(server_, "full-duplex playback",
                                             static_cast<uint32_t>(configuration_.outputSampleRate), playback);
    MonoStream::Capture capture;
    capture.device = source;
    capture.blockFrames = configuration_.inputBufferFrames;
    capture.onSamples = [this, onSamples = std::move(onSamples)](const float* samples, size_t count) {
      if (count == 0) return;
      double sum = 0;
      for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
      const auto rms = static_cast<float>(std::sqrt(sum / double(count)));
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (audioState_.kind != State::Kind::running || stopping_) return;
        microphoneLevel_ = rms;
      }
      if (onSamples) onSamples(std::vector<float>(samples, samples + count));
    };
    capture_ = std::make_unique<MonoStream>(server_, "full-duplex capture",
                                            static_cast<uint32_t>(configuration_.inputSampleRate), capture);
  } catch (const std::exception& e) {
    fail(configuration_.enableAEC && echoCancellationActive_
             ? std::string("Cannot enable acoustic echo cancellation: ") + e.what()
             : e.what());
    throw;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    playerNode_ = node;
    prebuffer_.clear();
    playbackPrebufferTarget_ = configuration_.playbackPrebufferFrames;
    playbackStarted_ = false;
    ++playbackGeneration_;
    stopping_ = false;
    scheduledBuffers_ = completedBuffers_ = underruns_ = 0;
    audioState_ = {State::Kind::running, ""};
  }
  pumping_ = true;
  pump_ = std::thread([this] { pumpCompletions(); });
  LiveAudioLog::fullDuplex.info("Full-duplex audio started: input " + std::to_string(configuration_.inputSampleRate) +
                                " Hz, output " + std::to_string(configuration_.outputSampleRate) + " Hz, AEC " +
                                (echoCancellationActive_ ? "on" : "off"));
}

void FullDuplexAudioIO::pumpCompletions() {
  // Hands played buffers from the render side to the playback queue.
  while (pumping_) {
    std::shared_ptr<PlayerNode> node;
    {
      std::lock_guard<std::mutex> hold(lock_);
      node = playerNode_;
    }
    while (node)
      if (Buffer* done = node->takeCompleted()) {
        const uint64_t id = done->node;
        const int64_t generation = done->generation;
        delete done;
        playbackQueue_.submit([this, id, generation] {
          onPlaybackQueue = true;
          bufferCompleted(id, generation);
          onPlaybackQueue = false;
        });
      } else {
        break;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FullDuplexAudioIO::stop() {
  std::shared_ptr<PlayerNode> node;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!server_ && !playerNode_) {
      audioState_ = {State::Kind::stopped, ""};
      return;
    }
    stopping_ = true;
    ++playbackGeneration_;
    node = std::move(playerNode_);
    audioState_ = {State::Kind::stopped, ""};
    microphoneLevel_ = 0;
  }
  pumping_ = false;
  if (pump_.joinable()) pump_.join();
  capture_.reset();  // no capture or render callback runs after this
  playback_.reset();
  auto cleanup = [this] {
    for (Buffer* b : prebuffer_) delete b;
    prebuffer_.clear();
    std::lock_guard<std::mutex> hold(lock_);
    playbackPrebufferTarget_ = configuration_.playbackPrebufferFrames;
    playbackStarted_ = false;
  };
  if (onPlaybackQueue) {
    cleanup();
  } else {
    playbackQueue_.submit([&] { cleanup(); });
    playbackQueue_.drain();
  }
  node.reset();
  server_.reset();
}

void FullDuplexAudioIO::schedulePlayback(const std::vector<float>& samples) {
  if (samples.empty()) return;
  int64_t generation;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (audioState_.kind != State::Kind::running || stopping_ || !playerNode_) return;
    generation = playbackGeneration_;
  }
  playbackQueue_.submit([this, samples, generation] {
    onPlaybackQueue = true;
    enqueue(samples, generation);
    onPlaybackQueue = false;
  });
}

void FullDuplexAudioIO::enqueue(std::vector<float> samples, int64_t generation) {
  std::shared_ptr<PlayerNode> node;
  bool started;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (audioState_.kind != State::Kind::running || stopping_ || !playerNode_ || generation != playbackGeneration_)
      return;
    node = playerNode_;
    started = playbackStarted_;
  }
  auto* buffer = new Buffer{std::move(samples), 0, node->id, generation};
  if (started) {
    schedule(buffer);
    if (!node->isPlaying()) node->play();
    return;
  }
  prebuffer_.push_back(buffer);
  int64_t target;
  {
    std::lock_guard<std::mutex> hold(lock_);
    target = playbackPrebufferTarget_;
  }
  if (static_cast<int64_t>(prebuffer_.size()) < target) return;
  std::vector<Buffer*> ready;
  ready.swap(prebuffer_);
  for (Buffer* b : ready) schedule(b);
  {
    std::lock_guard<std::mutex> hold(lock_);
    playbackStarted_ = true;
  }
  node->play();
}

void FullDuplexAudioIO::schedule(Buffer* buffer) {
  std::shared_ptr<PlayerNode> node;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (buffer->generation == playbackGeneration_ && playerNode_ && playerNode_->id == buffer->node &&
        audioState_.kind == State::Kind::running && !stopping_) {
      ++scheduledBuffers_;
      node = playerNode_;
    }
  }
  if (!node || !node->schedule(buffer)) delete buffer;
}

void FullDuplexAudioIO::bufferCompleted(uint64_t nodeID, int64_t generation) {
  std::shared_ptr<PlayerNode> node;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (generation != playbackGeneration_ || !playerNode_ || playerNode_->id != nodeID) return;
    ++completedBuffers_;
    if (completedBuffers_ != scheduledBuffers_ || audioState_.kind != State::Kind::running || stopping_) return;
    // The player ran dry: collect a larger jitter buffer before playing again.
    ++underruns_;
    playbackStarted_ = false;
    playbackPrebufferTarget_ = std::min<int64_t>(32, std::max<int64_t>(8, 2 * configuration_.playbackPrebufferFrames));
    node = playerNode_;
  }
  node->pause();
}

}  // namespace audio
