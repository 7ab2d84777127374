#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AudioCommon/LiveAudio/StreamingAudioPlayer.h"
#include "AudioCommon/SpeechModels.h"

namespace platform::audio {
class SoundServer;
class MonoStream;
}  // namespace platform::audio

namespace audio {

struct MicrophoneState {
  enum class Kind { error, stopped, running };
  Kind kind = Kind::stopped;
  std::string message;  // of the last failed start
  bool operator==(const MicrophoneState&) const = default;
};

// Captures the default input as mono float chunks at a rate the caller picks (the sound server
// converts), optionally through the server's echo canceller, and optionally plays through an
// embedded StreamingAudioPlayer on the same connection.
class AudioIO {
 public:
  AudioIO(bool enableAEC, double playbackSampleRate, bool enablePlayback);
  ~AudioIO();
  AudioIO(const AudioIO&) = delete;
  AudioIO& operator=(const AudioIO&) = delete;

  // `onChunk` runs on the sound server's thread. Throws SoundServerError when the capture cannot
  // start (the state then holds the message).
  void startMicrophoneTimestamped(int64_t targetSampleRate, std::function<void(const CapturedAudioChunk&)> onChunk);
  void startMicrophone(int64_t targetSampleRate, std::function<void(const std::vector<float>&)> onSamples);
  void stopMicrophone();

  StreamingAudioPlayer& player() { return player_; }
  MicrophoneState microphoneState() const;
  float audioLevel() const { return audioLevel_.load(); }
  bool enableAEC() const { return enableAEC_; }
  bool enablePlayback() const { return enablePlayback_; }
  double playbackSampleRate() const { return playbackSampleRate_; }
  // Whether the running capture goes through the server's echo canceller.
  bool echoCancellationActive() const { return echoCancellationActive_; }
  // The source the capture runs on.
  std::string captureDevice() const;

 private:
  StreamingAudioPlayer player_;
  mutable std::mutex stateLock_;
  MicrophoneState state_;
  std::atomic<float> audioLevel_{0};
  const bool enableAEC_;
  const bool enablePlayback_;
  const double playbackSampleRate_;
  bool echoCancellationActive_ = false;
  std::shared_ptr<platform::audio::SoundServer> server_;
  std::unique_ptr<platform::audio::MonoStream> capture_;
};

}  // namespace audio
