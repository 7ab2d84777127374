#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/LiveAudio/FullDuplexPlayback.h"
#include "Platform/Serving/SerialWorker.h"

namespace platform::audio {
class SoundServer;
class MonoStream;
}  // namespace platform::audio

namespace audio {

class EchoCanceller;
class Resampler;

// The full-duplex audio's cases: each makes an AudioModelError of its case (isDuplexFailure()).
struct FullDuplexAudioError {
  static AudioModelError invalidConfiguration(const std::string& message) {
    return {AudioModelError::Case::invalidDuplexConfiguration, "invalid full-duplex audio configuration: " + message};
  }
  static AudioModelError invalidDeviceFormat() {
    return {AudioModelError::Case::invalidDeviceFormat, "the selected audio device has no usable input/output format"};
  }
};

// Captures the microphone and plays generated speech at the same time, optionally through the
// sound server's echo canceller (loaded for this run when the server has none). Capture is taken
// at the input's own rate and converted to the input rate asked for with one converter kept
// across blocks. Playback takes mono arrays at the output rate and queues them behind the jitter
// buffer of FullDuplexPlayback.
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

  // `onSamples` runs on the sound server's thread. Throws FullDuplexAudioError (a configuration
  // that does not validate; invalidDeviceFormat for an input or output without a usable format)
  // or SoundServerError (no server, no echo canceller, a stream that does not start).
  void start(std::function<void(const std::vector<float>&)> onSamples);
  void stop();
  // Returns at once; the samples are queued on the playback queue.
  void schedulePlayback(const std::vector<float>& samples);

  Statistics statistics() const;
  const Configuration& configuration() const { return configuration_; }
  State state() const;
  // Whether the running capture goes through the server's echo canceller; false once that was
  // unloaded from outside.
  bool echoCancellationActive() const;
  // The default capture device's description, or "Default microphone".
  std::string microphoneName() const;

 private:
  void pumpCompletions();
  void tearDown();

  const Configuration configuration_;
  mutable std::mutex lock_;
  platform::serving::SerialWorker playbackQueue_;
  FullDuplexPlayback playback_;
  std::shared_ptr<platform::audio::SoundServer> server_;
  std::unique_ptr<EchoCanceller> echo_;
  std::unique_ptr<Resampler> converter_;
  std::vector<float> captured_;  // reused for every block: the capture callback allocates nothing
  std::unique_ptr<platform::audio::MonoStream> capture_;
  std::unique_ptr<platform::audio::MonoStream> playbackStream_;
  State audioState_;
  int64_t generation_ = 0;
  bool stopping_ = false;
  float microphoneLevel_ = 0;
  std::atomic<bool> pumping_{false};
  std::thread pump_;
};

}  // namespace audio
