#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AudioCommon/LiveAudio/StreamingAudioPlayer.h"
#include "AudioCommon/SpeechModels.h"

namespace platform::audio {
class SoundServer;
class MonoStream;
}  // namespace platform::audio

namespace audio {

class EchoCanceller;
class Resampler;

struct MicrophoneState {
  enum class Kind { error, stopped, running };
  Kind kind = Kind::stopped;
  std::string message;  // of the last failed start
  bool operator==(const MicrophoneState&) const = default;
};

// Captures the default input (or the echo canceller's) at its own rate, converts each block to
// mono float chunks at a rate the caller picks with one converter kept across blocks, optionally
// through the sound server's echo canceller (loaded for this capture when the server has none),
// and optionally plays through an embedded StreamingAudioPlayer on the same connection.
class AudioIO {
 public:
  AudioIO(bool enableAEC, double playbackSampleRate, bool enablePlayback);
  ~AudioIO();
  AudioIO(const AudioIO&) = delete;
  AudioIO& operator=(const AudioIO&) = delete;

  // `onChunk` runs on the sound server's thread, with a chunk that is valid only during the call.
  // Throws SoundServerError when the capture cannot start or echo cancellation cannot be had
  // (the state then holds the message); an input whose format or converter cannot be made
  // leaves the state `error` and returns.
  void startMicrophoneTimestamped(int64_t targetSampleRate, std::function<void(const CapturedAudioChunk&)> onChunk);
  void startMicrophone(int64_t targetSampleRate, std::function<void(const std::vector<float>&)> onSamples);
  void stopMicrophone();

  StreamingAudioPlayer& player() { return player_; }
  MicrophoneState microphoneState() const;
  float audioLevel() const { return audioLevel_.load(); }
  bool enableAEC() const { return enableAEC_; }
  bool enablePlayback() const { return enablePlayback_; }
  double playbackSampleRate() const { return playbackSampleRate_; }
  // Whether the running capture goes through the server's echo canceller; false once that was
  // unloaded from outside.
  bool echoCancellationActive() const;
  // The source the capture runs on.
  std::string captureDevice() const;

  // One block of mono samples at the converter's input rate converted with `converter`, which
  // keeps its filter state for the next block. The output's room is ceil(ratio × frames) + 16
  // samples, which must fit an unsigned 32-bit count; none when it does not or the conversion
  // fails.
  static std::optional<std::vector<float>> resampleMicrophoneBuffer(const float* input, size_t frames,
                                                                    Resampler& converter);
  // The same into `out`, replacing its contents; allocates only when `out` has too little
  // capacity (the capture paths reserve enough before they start). False where the other gives none.
  static bool resampleMicrophoneBuffer(const float* input, size_t frames, Resampler& converter,
                                       std::vector<float>& out);

 private:
  StreamingAudioPlayer player_;
  mutable std::mutex stateLock_;
  MicrophoneState state_;
  std::atomic<float> audioLevel_{0};
  const bool enableAEC_;
  const bool enablePlayback_;
  const double playbackSampleRate_;
  std::shared_ptr<platform::audio::SoundServer> server_;
  std::unique_ptr<EchoCanceller> echo_;
  std::unique_ptr<Resampler> converter_;
  CapturedAudioChunk chunk_;  // reused for every block: the capture callback allocates nothing
  std::unique_ptr<platform::audio::MonoStream> capture_;
};

// The rate of a capture device (the default input when `device` is none) and its name; none when
// the server has no such input or gives it no usable format.
struct CaptureDevice {
  std::string name;
  uint32_t sampleRate = 0;
  static std::optional<CaptureDevice> find(platform::audio::SoundServer& server,
                                           const std::optional<std::string>& device);
};

}  // namespace audio
