#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AudioCommon/LiveAudio/AudioRingBuffer.h"
#include "Platform/Serving/SerialWorker.h"

namespace platform::audio {
class SoundServer;
class MonoStream;
}  // namespace platform::audio

namespace audio {

class FullDuplexAudioError : public std::runtime_error {
 public:
  enum class Case { invalidConfiguration, invalidDeviceFormat };
  static FullDuplexAudioError invalidConfiguration(const std::string& message) {
    return {Case::invalidConfiguration, "invalid full-duplex audio configuration: " + message};
  }
  static FullDuplexAudioError invalidDeviceFormat() {
    return {Case::invalidDeviceFormat, "the selected audio device has no usable input/output format"};
  }
  Case kind() const { return kind_; }

 private:
  FullDuplexAudioError(Case kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Case kind_;
};

// Captures the microphone and plays generated speech at the same time, optionally through the
// sound server's echo canceller. Playback takes mono arrays at the output rate and queues them
// behind a jitter buffer counted in buffers: playback begins once a target number is waiting,
// and each time the queue runs dry the target rises and playback pauses until it is met again.
// A generation number makes completions and queued work of an earlier run harmless.
class FullDuplexAudioIO {
 public:
  struct Configuration {
    int64_t inputSampleRate;
    int64_t outputSampleRate;
    uint32_t inputBufferFrames;
    int64_t playbackPrebufferFrames;  // buffers, 1 to 32
    bool enableAEC;
    bool operator==(const Configuration&) const = default;
    void validate() const;  // throws FullDuplexAudioError::invalidConfiguration
  };
  struct Statistics {
    int64_t scheduledBuffers = 0;
    int64_t completedBuffers = 0;
    int64_t underruns = 0;
    float microphoneLevel = 0;
    bool operator==(const Statistics&) const = default;
  };
  struct State {
    enum class Kind { failed, stopped, running };
    Kind kind = Kind::stopped;
    std::string message;
    bool operator==(const State&) const = default;
  };

  explicit FullDuplexAudioIO(Configuration configuration);
  ~FullDuplexAudioIO();
  FullDuplexAudioIO(const FullDuplexAudioIO&) = delete;
  FullDuplexAudioIO& operator=(const FullDuplexAudioIO&) = delete;

  // `onSamples` runs on the sound server's thread.
  void start(std::function<void(const std::vector<float>&)> onSamples);
  void stop();
  // Returns at once; the samples are queued on the playback queue.
  void schedulePlayback(const std::vector<float>& samples);

  Statistics statistics() const;
  const Configuration& configuration() const { return configuration_; }
  State state() const;
  bool echoCancellationActive() const { return echoCancellationActive_; }
  // The default capture device's description, or "Default microphone".
  std::string microphoneName() const;

 private:
  struct Buffer;
  class PlayerNode;
  void enqueue(std::vector<float> samples, int64_t generation);
  void schedule(Buffer* buffer);
  void bufferCompleted(uint64_t node, int64_t generation);
  void pumpCompletions();

  const Configuration configuration_;
  mutable std::mutex lock_;
  platform::serving::SerialWorker playbackQueue_;
  std::shared_ptr<platform::audio::SoundServer> server_;
  std::unique_ptr<platform::audio::MonoStream> capture_;
  std::unique_ptr<platform::audio::MonoStream> playback_;
  std::shared_ptr<PlayerNode> playerNode_;
  uint64_t nodeCounter_ = 0;
  State audioState_;
  std::vector<Buffer*> prebuffer_;  // playback queue only
  int64_t playbackPrebufferTarget_;
  bool playbackStarted_ = false;
  int64_t playbackGeneration_ = 0;
  bool stopping_ = false;
  int64_t scheduledBuffers_ = 0;
  int64_t completedBuffers_ = 0;
  int64_t underruns_ = 0;
  float microphoneLevel_ = 0;
  bool echoCancellationActive_ = false;
  std::atomic<bool> pumping_{false};
  std::thread pump_;
};

}  // namespace audio
