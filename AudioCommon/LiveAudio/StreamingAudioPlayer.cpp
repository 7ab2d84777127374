/*
 * Queues chunks of speech for a sound-server stream and works out when the last sample has been
 * played. play() converts to rate_ and passes on to scheduleChunk(), which fills the buffer that
 * render() empties on the server's thread. markGenerationComplete() declares the input ended; then
 * render(), pollOnce() or the caller itself reports the end, and playbackFinishedFired_ lets just
 * the first of them through. resetGeneration() must come before the next utterance, as nothing
 * else clears that flag.
 */
#include "AudioCommon/LiveAudio/StreamingAudioPlayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "AudioCommon/LiveAudio/LiveAudioLog.h"
#include "AudioCommon/Resampler.h"
#include "Platform/Audio/SoundServer.h"

namespace audio {

using platform::audio::MonoStream;
using platform::audio::SoundServer;

// notifier_ is the last member declared, so the fields its thread uses are initialized before it
// starts.
StreamingAudioPlayer::StreamingAudioPlayer() : notifier_([this] { notifier(); }) {}

StreamingAudioPlayer::~StreamingAudioPlayer() {
  stop();
  {
    std::lock_guard<std::mutex> hold(pollLock_);
    quitting_ = true;
  }
  pollWake_.notify_all();
  notifier_.join();
}

void StreamingAudioPlayer::setUpStream(const std::shared_ptr<SoundServer>& server, double sampleRate,
                                       const std::optional<std::string>& sink) {
  // At 24000 Hz the default durations give a ring of 720000 samples, a pre-buffer of 24000 and a
  // latency of 960 frames; the floor of 256 takes effect below 6400 Hz.
  auto buffer = std::make_shared<PlaybackSampleBuffer>(static_cast<int64_t>(sampleRate * ringBufferDuration));
  preBufferSamples_ = static_cast<int64_t>(sampleRate * preBufferDuration);
  MonoStream::Playback playback;
  playback.device = sink;
  playback.latencyFrames = static_cast<uint32_t>(std::max(256.0, sampleRate * 0.04));
  // The callback shares ownership of its buffer, so the buffer outlives a replacement of
  // ringBuffer_ for as long as this stream may call.
  playback.render = [this, buffer](float* out, size_t count) { render(*buffer, out, count); };
  ringBuffer_ = buffer;
  stream_ = std::make_unique<MonoStream>(server, "speech playback", static_cast<uint32_t>(sampleRate), playback);
  server_ = server;
}

void StreamingAudioPlayer::start(double sampleRate) {
  stop();
  // Written as a negation so that NaN is turned away too.
  if (!(sampleRate > 0)) return;
  auto server = SoundServer::connect("speech player");
  setUpStream(server, sampleRate, std::nullopt);
  ownServer_ = true;
  rate_ = sampleRate;
}

void StreamingAudioPlayer::ensureStandaloneEngine() {
  if (stream_) return;
  try {
    auto server = SoundServer::connect("speech player");
    const double rate = server->serverInfo().sampleRate;
    if (!(rate > 0)) return;
    setUpStream(server, rate, std::nullopt);
    ownServer_ = true;
    rate_ = rate;
  } catch (const std::exception& e) {
    LiveAudioLog::player.error(std::string("Cannot start playback: ") + e.what());
    stream_.reset();
    server_.reset();
  }
}

void StreamingAudioPlayer::attach(const std::shared_ptr<SoundServer>& server, double sampleRate,
                                  const std::optional<std::string>& sink) {
  setUpStream(server, sampleRate, sink);
  ownServer_ = false;
  rate_ = sampleRate;
}

void StreamingAudioPlayer::detach() {
  stream_.reset();
  if (!ownServer_) server_.reset();
  // With rate_ at 0, play() drops its input until a new stream is set up.
  rate_ = 0;
  upsampler_.reset();
  if (ringBuffer_) ringBuffer_->reset();
}

void StreamingAudioPlayer::resetUtterance() {
  playbackStarted_ = false;
  generationComplete_ = false;
  isFirstChunk_ = true;
  totalWritten_ = 0;
  totalRead_ = 0;
  underflowEvents_ = 0;
  if (ringBuffer_) ringBuffer_->reset();
}

// An attached stream keeps running and gets zeros, because playbackStarted_ is false again; just
// an own stream is torn down.
void StreamingAudioPlayer::stop() {
  {
    std::lock_guard<std::mutex> hold(pollLock_);
    polling_ = false;
  }
  if (ownServer_) {
    stream_.reset();
    server_.reset();
    ownServer_ = false;
    rate_ = 0;
    upsampler_.reset();
  }
  resetUtterance();
  isPlaying_ = false;
}

void StreamingAudioPlayer::play(const std::vector<float>& samples, int64_t sampleRate) {
  if (!(rate_ > 0) || samples.empty()) return;
  if (static_cast<double>(sampleRate) == rate_) {
    scheduleChunk(samples);
    return;
  }
  if (sampleRate <= 0) return;
  if (!upsampler_ || upsamplerRate_ != sampleRate) {
    upsampler_ = std::make_unique<Resampler>(static_cast<double>(sampleRate), rate_, ResampleQuality::standard);
    upsamplerRate_ = sampleRate;
    if (!upsampler_->valid()) {
      upsampler_.reset();
      return;
    }
  }
  std::vector<float> converted;
  upsampler_->process(samples.data(), samples.size(), converted);  // the converter keeps its state
  if (!converted.empty()) scheduleChunk(std::move(converted));
}

std::vector<float> StreamingAudioPlayer::startupDeclick(const std::vector<float>& samples, double sampleRate,
                                                        double prerollDuration, double fadeInDuration) {
  if (samples.empty() || !(sampleRate > 0)) return samples;
  std::vector<float> out = samples;
  const auto fade = static_cast<int64_t>(std::ceil(sampleRate * std::max(fadeInDuration, 0.0)));
  // At least two samples, but no more than there are. A fade of 3 gives t = 0, 0.5, 1 and gains 0,
  // 0.5, 1; a single sample gets t = 0 and turns to zero.
  const int64_t n = std::min<int64_t>(std::max<int64_t>(fade, 2), static_cast<int64_t>(out.size()));
  const float d = static_cast<float>(std::max<int64_t>(1, n - 1));
  for (int64_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / d;
    out[static_cast<size_t>(i)] *= t * t * (3.0f - 2.0f * t);
  }
  const auto preroll = static_cast<int64_t>(std::ceil(sampleRate * std::max(prerollDuration, 0.0)));
  if (preroll > 0) out.insert(out.begin(), static_cast<size_t>(preroll), 0.0f);
  return out;
}

void StreamingAudioPlayer::scheduleChunk(std::vector<float> samples) {
  if (samples.empty()) return;
  if (isFirstChunk_) {
    float sum = 0;
    for (float s : samples) sum += s * s;
    const float rms = std::sqrt(sum / static_cast<float>(samples.size()));
    // isFirstChunk_ stays set here, so quiet chunks are dropped until one reaches an RMS of 0.005.
    // They do not count in totalWritten_.
    if (skipInitialSilence && rms < 0.005f) return;
    isFirstChunk_ = false;
    if (rate_ > 0) samples = startupDeclick(samples, rate_, startupPrerollDuration, startupFadeInDuration);
  }
  if (!ringBuffer_) ringBuffer_ = std::make_shared<PlaybackSampleBuffer>(2);
  ringBuffer_->write(samples);
  totalWritten_ += static_cast<int64_t>(samples.size());
  isPlaying_ = true;
  if (!playbackStarted_) {
    // An utterance shorter than the pre-buffer does not pass this test; markGenerationComplete()
    // starts it.
    if (preBufferSamples_ == 0 || (preBufferSamples_ >= 1 && ringBuffer_->availableToRead() >= preBufferSamples_))
      playbackStarted_ = true;
  }
}

void StreamingAudioPlayer::render(PlaybackSampleBuffer& buffer, float* out, size_t count) {
  // The sound server's thread: no allocation, no lock.
  const auto n = static_cast<int64_t>(count);
  if (!playbackStarted_.load()) {
    std::memset(out, 0, count * sizeof(float));
    return;
  }
  // Read before the buffer's level: the flag is set after the last write, so a true flag with an
  // empty buffer means that nothing more is coming. In the other order, the end could be reported
  // with a last chunk still queued.
  const bool complete = generationComplete_.load();
  const int64_t available = buffer.availableToRead();
  if (available > 0) {
    const int64_t got = buffer.read(out, std::min(available, n));
    std::memset(out + got, 0, static_cast<size_t>(n - got) * sizeof(float));
    if (got < n && !complete) ++underflowEvents_;
    totalRead_ += got;
    return;
  }
  std::memset(out, 0, count * sizeof(float));
  if (!complete) {
    ++underflowEvents_;
  } else if (!playbackFinishedFired_.exchange(true)) {
    // Handed to the notification thread, as the finishing step frees memory and runs a callback of
    // unknown length.
    renderDetectedEnd_ = true;
    pollWake_.notify_all();
  }
}

void StreamingAudioPlayer::markGenerationComplete() {
  // The converter holds the utterance's last samples until it hears that the input ended.
  if (upsampler_) {
    std::vector<float> tail;
    if (upsampler_->flush(tail) && !tail.empty()) scheduleChunk(std::move(tail));
    upsampler_.reset();  // the next utterance starts with a fresh one
  }
  playbackStarted_ = true;
  generationComplete_ = true;
  const bool empty = !ringBuffer_ || ringBuffer_->availableToRead() == 0;
  // Without a stream nothing will pull the samples, so the end is reported right here, even with
  // some queued.
  if (stream_ && (!empty || totalWritten_ > 0)) {
    startCompletionPolling();
    return;
  }
  if (!playbackFinishedFired_.exchange(true)) finishing();
}

void StreamingAudioPlayer::startCompletionPolling() {
  {
    std::lock_guard<std::mutex> hold(pollLock_);
    polling_ = true;
    // No real count equals -1, so the first poll counts as progress and the stall count starts
    // from the second.
    lastPolledRead_ = -1;
    noProgressPolls_ = 0;
    nextPoll_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  }
  pollWake_.notify_all();
}

void StreamingAudioPlayer::finishing() {
  // Cleared before the callback, so waitForCompletion() may return while onPlaybackFinished is
  // still running.
  isPlaying_ = false;
  if (ringBuffer_) ringBuffer_->compact();
  if (onPlaybackFinished) onPlaybackFinished();
}

void StreamingAudioPlayer::pollOnce() {
  // Called on the notification thread with pollLock_ released.
  if (!generationComplete_) return;
  const bool empty = !ringBuffer_ || ringBuffer_->availableToRead() == 0;
  const int64_t read = totalRead_, written = totalWritten_;
  bool ended = false;
  if (empty && read >= written) {
    ended = read > 0 && written > 0;
  } else if (read < written) {
    std::lock_guard<std::mutex> hold(pollLock_);
    // Polls are 200 ms apart, so playback that has begun counts as ended after about 0.6 s without
    // progress.
    if (read == lastPolledRead_) {
      ++noProgressPolls_;
    } else {
      lastPolledRead_ = read;
      noProgressPolls_ = 0;
    }
    // A stream that has not pulled at all yet may still be starting (a sound server can take a
    // second to wake an idle output): only give up on it after 2 s.
    ended = read == 0 ? noProgressPolls_ >= 10 : noProgressPolls_ >= 3;
  }
  if (!ended) return;
  {
    std::lock_guard<std::mutex> hold(pollLock_);
    polling_ = false;
  }
  if (!playbackFinishedFired_.exchange(true)) finishing();
}

void StreamingAudioPlayer::notifier() {
  std::unique_lock<std::mutex> hold(pollLock_);
  while (!quitting_) {
    if (renderDetectedEnd_.exchange(false)) {
      // Released so that onPlaybackFinished can call stop() or resetGeneration(), which take the
      // same non-recursive mutex.
      hold.unlock();
      finishing();
      hold.lock();
      continue;
    }
    if (polling_ && playbackFinishedFired_) polling_ = false;
    if (polling_ && std::chrono::steady_clock::now() >= nextPoll_) {
      nextPoll_ += std::chrono::milliseconds(200);
      hold.unlock();
      pollOnce();
      hold.lock();
      continue;
    }
    // render() notifies without the lock, so a wake-up can slip past; the time limit bounds the
    // delay to about 200 ms.
    if (polling_)
      pollWake_.wait_until(hold, nextPoll_);
    else
      pollWake_.wait_for(hold, std::chrono::milliseconds(200));
  }
}

void StreamingAudioPlayer::resetGeneration() {
  {
    std::lock_guard<std::mutex> hold(pollLock_);
    polling_ = false;
    lastPolledRead_ = -1;
    noProgressPolls_ = 0;
  }
  playbackFinishedFired_ = false;
  renderDetectedEnd_ = false;
  resetUtterance();
}

// Drops the queue with no fade. Stream and rate stay, so play() can go on without a new start().
void StreamingAudioPlayer::fadeOutAndStop() {
  resetUtterance();
  isPlaying_ = false;
}

// Returns at once if nothing is playing; otherwise it needs finishing(), stop() or
// fadeOutAndStop() to clear isPlaying_.
void StreamingAudioPlayer::waitForCompletion() const {
  while (isPlaying_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace audio
