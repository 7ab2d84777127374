/*
 * Runs one microphone stream and one speaker stream on a single server connection, from start to
 * stop. Captured blocks arrive on the server's thread, are resampled and handed to the caller;
 * samples to play go through playbackQueue_ into playback_, which the playback stream's render
 * callback empties while a pump thread collects what was played. lock_ guards the state,
 * generation, stopping flag and level that these threads share. Teardown order matters: the
 * streams go before the things their callbacks use.
 */
#include "AudioCommon/LiveAudio/FullDuplexAudioIO.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "AudioCommon/LiveAudio/AudioIO.h"
#include "AudioCommon/LiveAudio/EchoCancellation.h"
#include "AudioCommon/LiveAudio/LiveAudioLog.h"
#include "AudioCommon/Resampler.h"
#include "Platform/Audio/SoundServer.h"

namespace audio {

using platform::audio::MonoStream;
using platform::audio::SoundServer;

void FullDuplexAudioIO::Configuration::validate() const {
  if (inputSampleRate < 1) throw FullDuplexAudioError::invalidConfiguration("input sample rate must be positive");
  if (outputSampleRate < 1) throw FullDuplexAudioError::invalidConfiguration("output sample rate must be positive");
  if (inputBufferFrames == 0) throw FullDuplexAudioError::invalidConfiguration("input buffer size must be positive");
  if (playbackPrebufferFrames < 1 || playbackPrebufferFrames > 32)
    throw FullDuplexAudioError::invalidConfiguration("playback prebuffer must be between 1 and 32 frames");
}

FullDuplexAudioIO::FullDuplexAudioIO(Configuration configuration)
    : configuration_(configuration), playback_(configuration.playbackPrebufferFrames) {}

// The callbacks and the pump thread hold `this`, and destroying a joinable std::thread ends the
// program, so the run must be over before the members go.
FullDuplexAudioIO::~FullDuplexAudioIO() { stop(); }

FullDuplexAudioIO::State FullDuplexAudioIO::state() const {
  std::lock_guard<std::mutex> hold(lock_);
  return audioState_;
}

FullDuplexAudioIO::Statistics FullDuplexAudioIO::statistics() const {
  // Taken before lock_, so the playback side's own lock and this one are not held together here.
  const auto played = playback_.statistics();
  std::lock_guard<std::mutex> hold(lock_);
  return {played.scheduledBuffers, played.completedBuffers, played.underruns, microphoneLevel_};
}

// Opens a connection of its own, so it needs no running capture; on an error or an empty
// description the fallback name is returned.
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

bool FullDuplexAudioIO::echoCancellationActive() const { return echo_ && capture_ && echo_->feeds(*capture_); }

// Resetting an empty pointer does nothing, so this also clears up a start that got only part of
// the way.
void FullDuplexAudioIO::tearDown() {
  capture_.reset();  // no capture or render callback runs after these
  playbackStream_.reset();
  echo_.reset();  // after the streams on its devices
  server_.reset();
  converter_.reset();
}

void FullDuplexAudioIO::start(std::function<void(const std::vector<float>&)> onSamples) {
  configuration_.validate();
  stop();
  // Tears down before taking lock_: a capture callback may be waiting for that lock, and dropping
  // the stream while holding it could deadlock.
  const auto fail = [&](const std::string& message) {
    tearDown();
    std::lock_guard<std::mutex> hold(lock_);
    audioState_ = {State::Kind::failed, message};
  };
  try {
    server_ = SoundServer::connect("full-duplex audio");
    std::optional<std::string> source, sink;
    if (configuration_.enableAEC) {
      echo_ = EchoCanceller::acquireForStart(server_, fail);
      source = echo_->source();
      sink = echo_->sink();
    }
    // The input's own format, and a converter from it to the rate asked for.
    const auto input = CaptureDevice::find(*server_, source);
    if (input)
      converter_ = std::make_unique<Resampler>(static_cast<double>(input->sampleRate),
                                               static_cast<double>(configuration_.inputSampleRate),
                                               ResampleQuality::standard);
    // converter_ is made only when there is an input, so the input must be tested first.
    if (!input || !converter_->valid()) {
      const auto error = FullDuplexAudioError::invalidDeviceFormat();
      fail(error.what());
      throw error;
    }
    const size_t maxFrames = input->sampleRate;  // longer blocks are taken a second at a time
    captured_.clear();
    // The largest piece is one second of input: at 48000 frames and a ratio of 0.5 this reserves
    // 24000 + 16 floats.
    captured_.reserve(static_cast<size_t>(std::ceil(converter_->ratio() * double(maxFrames))) + 16);

    MonoStream::Playback playback;
    playback.device = sink;
    // A twenty-fifth of a second, but at least 256 frames: 24000 Hz gives 960, while rates below
    // 6400 Hz get the minimum.
    playback.latencyFrames = static_cast<uint32_t>(std::max<int64_t>(256, configuration_.outputSampleRate / 25));
    playback.render = [this](float* out, size_t count) { playback_.render(out, count); };
    // Rendering may begin at once; until playback_.start() publishes a node, render writes
    // silence.
    playbackStream_ = std::make_unique<MonoStream>(server_, "full-duplex playback",
                                                   static_cast<uint32_t>(configuration_.outputSampleRate), playback);
    // The output it plays on must have a usable format too.
    const std::string output = playbackStream_->deviceName();
    bool usable = false;
    for (const auto& device : server_->sinks())
      usable = usable || (device.name == output && device.sampleRate > 0 && device.channels > 0);
    if (!usable) {
      const auto error = FullDuplexAudioError::invalidDeviceFormat();
      fail(error.what());
      throw error;
    }

    MonoStream::Capture capture;
    capture.device = input->name;
    capture.blockFrames = configuration_.inputBufferFrames;
    capture.onSamples = [this, maxFrames, onSamples = std::move(onSamples)](const float* samples, size_t count) {
      // On the sound server's thread: nothing here allocates.
      for (size_t at = 0; at < count; at += maxFrames) {
        // With maxFrames 48000, a block of 100000 is taken as 48000, 48000 and 4000.
        const size_t frames = std::min(maxFrames, count - at);
        // An empty result is skipped, which also keeps the division by its size below from being
        // by zero.
        if (!AudioIO::resampleMicrophoneBuffer(samples + at, frames, *converter_, captured_) || captured_.empty())
          continue;
        double sum = 0;
        for (float s : captured_) sum += double(s) * s;
        const auto rms = static_cast<float>(std::sqrt(sum / double(captured_.size())));
        {
          std::lock_guard<std::mutex> hold(lock_);
          // Drops blocks that come before start has finished or once stop has begun.
          if (audioState_.kind != State::Kind::running || stopping_) return;
          microphoneLevel_ = rms;
        }
        // Called without lock_, so the caller may use schedulePlayback or state from here. The
        // vector is overwritten by the next piece, so samples to be kept must be copied.
        if (onSamples) onSamples(captured_);
      }
    };
    capture_ = std::make_unique<MonoStream>(server_, "full-duplex capture", input->sampleRate, capture);
  } catch (const std::exception& e) {
    // A full-duplex case was said where it was thrown.
    if (const auto* own = dynamic_cast<const AudioModelError*>(&e); own != nullptr && own->isDuplexFailure()) throw;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The stop at the top of start cleared any earlier failure, so a failed state here was set
      // by `fail` during this start, as when no echo canceller could be had.
      if (audioState_.kind == State::Kind::failed) throw;  // said already
    }
    fail(e.what());
    throw;
  }
  const int64_t generation = playback_.start();
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Set together with the running state, so schedulePlayback cannot see a running state with the
    // generation of an earlier run.
    generation_ = generation;
    stopping_ = false;
    audioState_ = {State::Kind::running, ""};
  }
  // Must be true before the thread starts, or its loop could end at once.
  pumping_ = true;
  pump_ = std::thread([this] { pumpCompletions(); });
  LiveAudioLog::fullDuplex.info("Full-duplex audio started: input " + std::to_string(configuration_.inputSampleRate) +
                                " Hz, output " + std::to_string(configuration_.outputSampleRate) + " Hz, AEC " +
                                (configuration_.enableAEC ? "on" : "off"));
}

void FullDuplexAudioIO::pumpCompletions() {
  // Counts what the render side played, off the sound server's thread.
  while (pumping_) {
    // This also frees the played buffers and detects underruns, so without it playback would not
    // pause to refill its jitter buffer.
    playback_.collectCompletions();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FullDuplexAudioIO::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // server_ marks whether there is a run to end. After a failed start it is empty, and stop only
    // turns the failed state into stopped.
    if (!server_) {
      audioState_ = {State::Kind::stopped, ""};
      return;
    }
    stopping_ = true;
    audioState_ = {State::Kind::stopped, ""};
    microphoneLevel_ = 0;
  }
  pumping_ = false;
  // Joined without lock_ held, and before a later start assigns a new thread to pump_.
  if (pump_.joinable()) pump_.join();
  // Both streams must be gone before playback_.stop() frees the node, which render reaches through
  // a raw pointer.
  capture_.reset();
  playbackStream_.reset();
  // Queued work of this run finds it over; the playback side empties on its own queue.
  playbackQueue_.submit([this] { playback_.stop(); });
  playbackQueue_.drain();
  tearDown();
}

void FullDuplexAudioIO::schedulePlayback(const std::vector<float>& samples) {
  if (samples.empty()) return;
  int64_t generation;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (audioState_.kind != State::Kind::running || stopping_) return;
    generation = generation_;
  }
  // The generation is the one at the time of the call. If the first run is generation 2, stopping
  // makes it 3 and the next start 5, so a late buffer tagged 2 is ignored by enqueue.
  playbackQueue_.submit([this, samples, generation] { playback_.enqueue(samples, generation); });
}

}  // namespace audio
