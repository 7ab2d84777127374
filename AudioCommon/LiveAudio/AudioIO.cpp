#include "AudioCommon/LiveAudio/AudioIO.h"

#include <chrono>
#include <cmath>
#include <sstream>

#include "AudioCommon/LiveAudio/EchoCancellation.h"
#include "AudioCommon/LiveAudio/LiveAudioLog.h"
#include "Platform/Audio/SoundServer.h"

namespace audio {

using platform::audio::MonoStream;
using platform::audio::SoundServer;

AudioIO::AudioIO(bool enableAEC, double playbackSampleRate, bool enablePlayback)
    : enableAEC_(enableAEC), enablePlayback_(enablePlayback), playbackSampleRate_(playbackSampleRate) {}

AudioIO::~AudioIO() { stopMicrophone(); }

MicrophoneState AudioIO::microphoneState() const {
  std::lock_guard<std::mutex> hold(stateLock_);
  return state_;
}

std::string AudioIO::captureDevice() const { return capture_ ? capture_->deviceName() : ""; }

void AudioIO::startMicrophoneTimestamped(int64_t targetSampleRate,
                                         std::function<void(const CapturedAudioChunk&)> onChunk) {
  stopMicrophone();
  const auto fail = [&](const std::string& message) {
    capture_.reset();
    player_.detach();
    server_.reset();
    std::lock_guard<std::mutex> hold(stateLock_);
    state_ = {MicrophoneState::Kind::error, message};
  };
  if (targetSampleRate <= 0) {
    fail("Cannot create target format");
    return;
  }
  try {
    server_ = SoundServer::connect("microphone");
  } catch (const std::exception& e) {
    fail(enableAEC_ ? std::string("Cannot start acoustic echo cancellation: ") + e.what() : e.what());
    throw;
  }
  std::optional<std::string> source, sink;
  echoCancellationActive_ = false;
  if (enableAEC_) {
    if (const auto devices = EchoCancellingDevices::find(*server_)) {
      source = devices->source;
      sink = devices->sink;
      echoCancellationActive_ = true;
    } else {
      LiveAudioLog::audioIO.notice(
          "Echo cancellation asked for, but the sound server has no echo-cancel module loaded: capturing without it");
    }
  }
  MonoStream::Capture capture;
  capture.device = source;
  capture.blockFrames = 1024;
  const int64_t rate = targetSampleRate;
  capture.onSamples = [this, rate, onChunk = std::move(onChunk)](const float* samples, size_t count) {
    if (count == 0) return;
    CapturedAudioChunk chunk;
    chunk.samples.assign(samples, samples + count);
    double sum = 0;
    for (float s : chunk.samples) sum += double(s) * s;
    audioLevel_ = static_cast<float>(std::sqrt(sum / double(std::max<size_t>(1, count))));
    chunk.sampleRate = rate;
    chunk.hostTime = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    if (onChunk) onChunk(chunk);
  };
  try {
    if (enablePlayback_) {
      if (!(playbackSampleRate_ > 0)) {
        fail("Cannot create mono format");
        return;
      }
      player_.attach(server_, playbackSampleRate_, sink);
    }
    capture_ = std::make_unique<MonoStream>(server_, "microphone", static_cast<uint32_t>(targetSampleRate), capture);
  } catch (const std::exception& e) {
    fail(enableAEC_ ? std::string("Cannot start acoustic echo cancellation: ") + e.what() : e.what());
    throw;
  }
  {
    std::lock_guard<std::mutex> hold(stateLock_);
    state_ = {MicrophoneState::Kind::running, ""};
  }
  std::ostringstream playback;
  if (enablePlayback_)
    playback << "on at " << playbackSampleRate_ << (std::floor(playbackSampleRate_) == playbackSampleRate_ ? ".0" : "")
             << "Hz";
  else
    playback << "off";
  LiveAudioLog::audioIO.info("Microphone started at " + std::to_string(targetSampleRate) + "Hz, playback " +
                             playback.str() + ", AEC " + (echoCancellationActive_ ? "on" : "off"));
}

void AudioIO::startMicrophone(int64_t targetSampleRate, std::function<void(const std::vector<float>&)> onSamples) {
  startMicrophoneTimestamped(targetSampleRate, [onSamples = std::move(onSamples)](const CapturedAudioChunk& chunk) {
    if (onSamples) onSamples(chunk.samples);
  });
}

void AudioIO::stopMicrophone() {
  capture_.reset();
  if (enablePlayback_) player_.detach();
  server_.reset();
  audioLevel_ = 0;
  std::lock_guard<std::mutex> hold(stateLock_);
  state_ = {MicrophoneState::Kind::stopped, ""};
}

}  // namespace audio
