/*
 * Runs a microphone capture from device to caller. A start connects to the sound server,
 * optionally obtains an echo canceller, looks up the input, builds the converter and the reusable
 * chunk, attaches the player if playback is on, and opens the capture stream last. From then on
 * the server's thread converts each block, updates the level and hands the chunk to the caller's
 * function. Stopping releases things from the capture stream back to the connection, and a start
 * that fails on the way clears the same members and leaves the error state.
 */
#include "AudioCommon/LiveAudio/AudioIO.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#include "AudioCommon/LiveAudio/EchoCancellation.h"
#include "AudioCommon/LiveAudio/LiveAudioLog.h"
#include "AudioCommon/Resampler.h"
#include "Platform/Audio/SoundServer.h"

namespace audio {

using platform::audio::MonoStream;
using platform::audio::SoundServer;

namespace {

// The output room of one block: what the conversion can give, and a margin for its filter.
std::optional<size_t> roomFor(size_t frames, double ratio) {
  // For 1024 frames at a ratio of 0.5 this is 512 + 16 = 528 samples.
  const double room = std::ceil(ratio * static_cast<double>(frames)) + 16;
  // Written as a negated comparison so that a NaN room is refused too.
  if (!(room <= static_cast<double>(std::numeric_limits<uint32_t>::max()))) return std::nullopt;
  return static_cast<size_t>(room);
}

}  // namespace

std::optional<CaptureDevice> CaptureDevice::find(SoundServer& server, const std::optional<std::string>& device) {
  // Without a named device the server's default source is looked up; an empty name means there is
  // none.
  const std::string wanted = device ? *device : server.serverInfo().defaultSource;
  if (wanted.empty()) return std::nullopt;
  for (const auto& source : server.sources())
    if (source.name == wanted && source.sampleRate > 0 && source.channels > 0)
      return CaptureDevice{source.name, source.sampleRate};
  return std::nullopt;
}

bool AudioIO::resampleMicrophoneBuffer(const float* input, size_t frames, Resampler& converter,
                                       std::vector<float>& out) {
  const auto room = roomFor(frames, converter.ratio());
  if (!room) return false;
  if (out.capacity() < *room) out.reserve(*room);
  // The vector may end up longer than the room, but the converter is told only the room as its
  // limit.
  out.resize(out.capacity());  // within the capacity: no allocation
  const int64_t made = converter.processInto(input, frames, out.data(), *room);
  if (made < 0) {
    // Cleared so that no samples of an earlier block are left for the caller to take as new.
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(made));
  return true;
}

std::optional<std::vector<float>> AudioIO::resampleMicrophoneBuffer(const float* input, size_t frames,
                                                                    Resampler& converter) {
  std::vector<float> out;
  if (!resampleMicrophoneBuffer(input, frames, converter, out)) return std::nullopt;
  return out;
}

AudioIO::AudioIO(bool enableAEC, double playbackSampleRate, bool enablePlayback)
    : enableAEC_(enableAEC), enablePlayback_(enablePlayback), playbackSampleRate_(playbackSampleRate) {}

// The capture callback holds a pointer to this object, so the stream must end while the members it
// uses still exist.
AudioIO::~AudioIO() { stopMicrophone(); }

MicrophoneState AudioIO::microphoneState() const {
  std::lock_guard<std::mutex> hold(stateLock_);
  return state_;
}

// Compares device names through the canceller; without a canceller or a running capture the answer
// is false.
bool AudioIO::echoCancellationActive() const { return echo_ && capture_ && echo_->feeds(*capture_); }

std::string AudioIO::captureDevice() const { return capture_ ? capture_->deviceName() : ""; }

void AudioIO::startMicrophoneTimestamped(int64_t targetSampleRate,
                                         std::function<void(const CapturedAudioChunk&)> onChunk) {
  // Starting while already running is a restart: the old stream and its converter go first.
  stopMicrophone();
  // Undoes whatever the start has acquired so far, the capture first, and records the message. It
  // does not throw by itself: callers either rethrow the exception they caught or return, which is
  // how the two kinds of failure reach the caller.
  const auto fail = [&](const std::string& message) {
    capture_.reset();
    player_.detach();
    echo_.reset();
    server_.reset();
    converter_.reset();
    std::lock_guard<std::mutex> hold(stateLock_);
    state_ = {MicrophoneState::Kind::error, message};
  };
  try {
    server_ = SoundServer::connect("microphone");
  } catch (const std::exception& e) {
    fail(enableAEC_ ? std::string("Cannot start acoustic echo cancellation: ") + e.what() : e.what());
    throw;
  }
  std::optional<std::string> source, sink;
  // Without echo cancellation both names stay unset, and the device lookup below falls back to the
  // default source.
  if (enableAEC_) {
    echo_ = EchoCanceller::acquireForStart(server_, fail);
    source = echo_->source();
    sink = echo_->sink();
  }
  std::optional<CaptureDevice> input;
  try {
    input = CaptureDevice::find(*server_, source);
  } catch (const std::exception& e) {
    fail(e.what());
    throw;
  }
  if (!input) {
    fail("Cannot create mono format");
    return;
  }
  if (targetSampleRate <= 0) {
    fail("Cannot create target format");
    return;
  }
  converter_ = std::make_unique<Resampler>(static_cast<double>(input->sampleRate),
                                           static_cast<double>(targetSampleRate), ResampleQuality::standard);
  if (!converter_->valid()) {
    fail("Cannot create resampler");
    return;
  }
  // Room for a second of input converted; longer blocks are taken a second at a time.
  const size_t maxFrames = input->sampleRate;
  // Replaced only here, after the previous stream is gone, since the callback writes to it without
  // a lock.
  chunk_ = CapturedAudioChunk{};
  chunk_.samples.reserve(*roomFor(maxFrames, converter_->ratio()));
  chunk_.sampleRate = targetSampleRate;

  MonoStream::Capture capture;
  capture.device = input->name;
  capture.blockFrames = 1024;
  capture.onSamples = [this, maxFrames, onChunk = std::move(onChunk)](const float* samples, size_t count) {
    // On the sound server's thread: nothing here allocates.
    for (size_t at = 0; at < count; at += maxFrames) {
      // At 48000 Hz a block of 100000 samples is taken as 48000, 48000 and 4000.
      const size_t frames = std::min(maxFrames, count - at);
      if (!resampleMicrophoneBuffer(samples + at, frames, *converter_, chunk_.samples) || chunk_.samples.empty())
        continue;  // a block that cannot be converted is skipped
      double sum = 0;
      for (float s : chunk_.samples) sum += double(s) * s;
      // The level is the root mean square of the converted samples: 0.5 and -0.5 give 0.5.
      audioLevel_ = static_cast<float>(std::sqrt(sum / double(std::max<size_t>(1, chunk_.samples.size()))));
      // Steady-clock nanoseconds read after the conversion, so this marks when the chunk was
      // ready, not when its first sample was recorded.
      chunk_.hostTime = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
      if (onChunk) onChunk(chunk_);
    }
  };
  try {
    if (enablePlayback_) {
      if (!(playbackSampleRate_ > 0)) {
        fail("Cannot create mono format");
        return;
      }
      // Attached before the capture opens, so a chunk function that uses the player does not run
      // ahead of it.
      player_.attach(server_, playbackSampleRate_, sink);
    }
    // Opened last, because the callback may run on another thread and needs the converter and the
    // reserved chunk in place.
    capture_ = std::make_unique<MonoStream>(server_, "microphone", input->sampleRate, capture);
  } catch (const std::exception& e) {
    fail(enableAEC_ ? std::string("Cannot start acoustic echo cancellation: ") + e.what() : e.what());
    throw;
  }
  {
    std::lock_guard<std::mutex> hold(stateLock_);
    state_ = {MicrophoneState::Kind::running, ""};
  }
  // A whole rate gets a decimal in the log: 24000 is written as 24000.0Hz.
  std::ostringstream playback;
  if (enablePlayback_)
    playback << "on at " << playbackSampleRate_ << (std::floor(playbackSampleRate_) == playbackSampleRate_ ? ".0" : "")
             << "Hz";
  else
    playback << "off";
  LiveAudioLog::audioIO.info("Microphone started at " + std::to_string(targetSampleRate) + "Hz, playback " +
                             playback.str() + ", AEC " + (enableAEC_ ? "on" : "off"));
}

// Passes on the samples alone; the vector is the reused chunk's, so a receiver that wants to keep
// it must copy it.
void AudioIO::startMicrophone(int64_t targetSampleRate, std::function<void(const std::vector<float>&)> onSamples) {
  startMicrophoneTimestamped(targetSampleRate, [onSamples = std::move(onSamples)](const CapturedAudioChunk& chunk) {
    if (onSamples) onSamples(chunk.samples);
  });
}

void AudioIO::stopMicrophone() {
  capture_.reset();  // no capture callback runs after this
  if (enablePlayback_) player_.detach();
  echo_.reset();  // after the streams on its devices
  server_.reset();
  converter_.reset();
  // Zeroed after the capture is gone, so that no late block sets the level again.
  audioLevel_ = 0;
  std::lock_guard<std::mutex> hold(stateLock_);
  state_ = {MicrophoneState::Kind::stopped, ""};
}

}  // namespace audio
