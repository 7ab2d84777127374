#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/SpeechModels.h"
#include "Platform/Serving/SerialWorker.h"

namespace platform::audio {
class SoundServer;
class MonoStream;
}  // namespace platform::audio

namespace audio {

// The system audio capture's cases: each makes an AudioModelError of its case.
struct SystemAudioTapError {
  static AudioModelError tapCreationFailed(const std::string& detail) {
    return {AudioModelError::Case::tapCreationFailed, "Creating the system audio capture failed (" + detail + ")."};
  }
  static AudioModelError formatReadFailed(const std::string& detail) {
    return {AudioModelError::Case::formatReadFailed, "Reading the output device's format failed (" + detail + ")."};
  }
  static AudioModelError startFailed(const std::string& detail) {
    return {AudioModelError::Case::startFailed, "Starting the system audio capture failed (" + detail + ")."};
  }
  static AudioModelError alreadyRunning() {
    return {AudioModelError::Case::alreadyRunning, "System audio capture is already running."};
  }
};

// Records what the computer plays: the default output's monitor, or, when processes are left
// out (the own one among them when asked), the mix of every other process's playback streams,
// each recorded on its own and summed. Blocks arrive as mono chunks at the target rate (the
// sound server converts); running statistics count frames, non-silent frames, the last block's
// level and changes of the default output, which the capture follows.
class SystemAudioTap {
 public:
  enum class CaptureStateKind { error, stopped, running };
  struct CaptureState {
    CaptureStateKind kind = CaptureStateKind::stopped;
    std::string message;
    bool operator==(const CaptureState&) const = default;
  };
  static constexpr float silenceThreshold = 1e-6f;

  SystemAudioTap(bool excludeCurrentProcess, std::vector<int32_t> excludedPIDs);
  ~SystemAudioTap();
  SystemAudioTap(const SystemAudioTap&) = delete;
  SystemAudioTap& operator=(const SystemAudioTap&) = delete;

  // `onChunk` runs on the sound server's thread. A failed start must be followed by stop().
  void startTimestamped(int64_t targetSampleRate, std::function<void(const CapturedAudioChunk&)> onChunk);
  void start(int64_t targetSampleRate, std::function<void(const std::vector<float>&)> onSamples);
  void stop();

  CaptureState captureState() const;
  bool excludeCurrentProcess() const { return excludeCurrentProcess_; }
  std::vector<int32_t> effectiveExcludedPIDs() const;
  double tapSampleRate() const;
  uint64_t framesCaptured() const;
  uint64_t nonSilentFrames() const;
  uint64_t deviceChanges() const;
  float audioLevel() const;
  // Whether the capture records stream by stream (processes are left out) or the whole mix.
  bool capturesPerStream() const { return !effectiveExcludedPIDs().empty(); }

  static std::vector<float> monoMixdown(const std::vector<float>& interleaved, int channels);
  static std::vector<float> monoMixdown(const std::vector<std::vector<float>>& planar);
  // A status as its four characters when they are printable ("'what' (2003329396)"), else decimal.
  static std::string describeOSStatus(int32_t status);

 private:
  struct StreamMix;
  void activate();
  void followDefaultOutput();
  void syncStreams();
  void deliver(const float* samples, size_t count);

  const bool excludeCurrentProcess_;
  const std::vector<int32_t> excludedPIDs_;
  CaptureState state_;
  int64_t targetSampleRate_ = 16000;
  std::function<void(const CapturedAudioChunk&)> onChunk_;
  std::shared_ptr<platform::audio::SoundServer> server_;
  std::unique_ptr<platform::audio::MonoStream> monitor_;
  std::string monitorSource_;
  std::unique_ptr<StreamMix> mix_;
  CapturedAudioChunk chunk_;  // reused for every block: the capture callbacks allocate nothing
  // Written by the capture callbacks and the control queue, read by anyone: no lock on the
  // sound server's thread.
  std::atomic<double> tapSampleRate_{0};
  std::atomic<uint64_t> framesCaptured_{0};
  std::atomic<uint64_t> nonSilentFrames_{0};
  std::atomic<float> audioLevel_{0};
  std::atomic<uint64_t> deviceChanges_{0};
  // Server notifications are handled here, off the sound server's thread.
  platform::serving::SerialWorker controlQueue_;
};

}  // namespace audio
