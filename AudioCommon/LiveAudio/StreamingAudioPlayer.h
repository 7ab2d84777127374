#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AudioCommon/LiveAudio/PlaybackSampleBuffer.h"

namespace platform::audio {
class SoundServer;
class MonoStream;
}  // namespace platform::audio

namespace audio {

class Resampler;

// Plays mono audio that arrives in chunks while it is still being produced (streamed speech).
// The sound server's playback stream pulls from a PlaybackSampleBuffer on its own thread; the
// producer appends from another. Playback starts once a pre-buffer's worth is waiting; the
// utterance's first chunk may be dropped as silence and is faded in; the end is detected by the
// render callback (with a poll as a backup) and reported once through onPlaybackFinished, which
// runs on the player's own notification thread (or on the caller's thread when nothing was
// ever written).
class StreamingAudioPlayer {
 public:
  StreamingAudioPlayer();
  ~StreamingAudioPlayer();
  StreamingAudioPlayer(const StreamingAudioPlayer&) = delete;
  StreamingAudioPlayer& operator=(const StreamingAudioPlayer&) = delete;

  // An own playback stream on the default output at this rate; throws SoundServerError.
  void start(double sampleRate);
  // An own stream at the server's default rate, unless one exists; failures are swallowed.
  void ensureStandaloneEngine();
  // Plays through a stream on a connection someone else owns (the microphone's, say).
  void attach(const std::shared_ptr<platform::audio::SoundServer>& server, double sampleRate,
              const std::optional<std::string>& sink = std::nullopt);
  void detach();
  void stop();

  // Samples recorded at any rate; converted to the player's rate with one converter kept
  // across the chunks of an utterance, whose tail markGenerationComplete() plays.
  void play(const std::vector<float>& samples, int64_t sampleRate);
  // Samples already at the player's rate.
  void scheduleChunk(std::vector<float> samples);
  void markGenerationComplete();
  void resetGeneration();
  // Cuts the queued audio of the utterance at once.
  void fadeOutAndStop();
  void waitForCompletion() const;
  void startPlayback() {}

  bool isPlaying() const { return isPlaying_.load(); }
  int64_t totalWritten() const { return totalWritten_.load(); }
  int64_t totalWrittenSamples() const { return totalWritten_.load(); }
  int64_t totalRead() const { return totalRead_.load(); }
  int64_t underflowCount() const { return underflowEvents_.load(); }
  double sampleRate() const { return rate_; }
  bool playbackStarted() const { return playbackStarted_.load(); }

  // Sizes take effect at the next stream set-up; the first-chunk settings at the next first chunk.
  double preBufferDuration = 1.0;
  double startupPrerollDuration = 0.0;
  double startupFadeInDuration = 0.005;
  bool skipInitialSilence = true;
  double ringBufferDuration = 30.0;
  std::function<void()> onPlaybackFinished;

  // A smoothstep fade over the first max(2, rate × fade) samples, after `preroll` seconds of zeros.
  static std::vector<float> startupDeclick(const std::vector<float>& samples, double sampleRate, double prerollDuration,
                                           double fadeInDuration);

 private:
  void setUpStream(const std::shared_ptr<platform::audio::SoundServer>& server, double sampleRate,
                   const std::optional<std::string>& sink);
  void render(PlaybackSampleBuffer& buffer, float* out, size_t count);
  void startCompletionPolling();
  void pollOnce();
  void finishing();
  void notifier();
  void resetUtterance();

  std::shared_ptr<platform::audio::SoundServer> server_;
  bool ownServer_ = false;
  std::unique_ptr<platform::audio::MonoStream> stream_;
  double rate_ = 0;
  std::unique_ptr<Resampler> upsampler_;
  int64_t upsamplerRate_ = 0;
  std::shared_ptr<PlaybackSampleBuffer> ringBuffer_;
  int64_t preBufferSamples_ = 0;
  bool isFirstChunk_ = true;

  std::atomic<bool> playbackStarted_{false};
  std::atomic<bool> generationComplete_{false};
  std::atomic<int64_t> totalWritten_{0};
  std::atomic<int64_t> totalRead_{0};
  std::atomic<int64_t> underflowEvents_{0};
  std::atomic<bool> isPlaying_{false};
  std::atomic<bool> playbackFinishedFired_{false};
  std::atomic<bool> renderDetectedEnd_{false};

  // The notification thread: the backup end poll every 0.2 s and the finishing step.
  std::mutex pollLock_;
  std::condition_variable pollWake_;
  bool polling_ = false;
  bool quitting_ = false;
  std::chrono::steady_clock::time_point nextPoll_;
  int64_t lastPolledRead_ = 0;
  int64_t noProgressPolls_ = 0;
  std::thread notifier_;
};

}  // namespace audio
