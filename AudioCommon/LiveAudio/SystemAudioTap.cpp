/*
 * Records what the computer plays and hands it on as mono chunks at the target rate. When
 * capturesPerStream() is false, one stream on the default output's monitor feeds deliver();
 * otherwise syncStreams() records the playback streams one by one and StreamMix sums them first.
 * startTimestamped() builds this through activate(); after that, server events are queued on
 * controlQueue_, which follows device changes and streams that come and go. Samples arrive on the
 * sound server's thread, so stop() ends the events first, then the streams, then the buffers.
 */
#include "AudioCommon/LiveAudio/SystemAudioTap.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "AudioCommon/LiveAudio/AudioRingBuffer.h"
#include "AudioCommon/LiveAudio/LiveAudioLog.h"
#include "Platform/Audio/SoundServer.h"

namespace audio {

using platform::audio::MonoStream;
using platform::audio::SoundServer;

// The playback streams of the processes that are not left out, recorded one by one and summed.
// The capture callbacks all run on the sound server's thread, which holds the server's lock while
// they run; lanes come and go only under that lock, so the mixing needs no lock of its own, and
// every buffer is made before the streams start.
struct SystemAudioTap::StreamMix {
  // pending is declared after stream and so destroyed first; the stream must therefore be reset by
  // hand before a lane goes, as syncStreams() and stop() do.
  struct Lane {
    std::unique_ptr<MonoStream> stream;
    std::unique_ptr<AudioSampleRingBuffer> pending;
  };
  // A target rate of 16000 gives a maxLag of 1600 and a room of 14592 samples. room is declared
  // before the vectors because it sizes them.
  explicit StreamMix(size_t maxLag) : maxLag(maxLag), room(4 * maxLag + 8192), mixed(room), scratch(room) {}

  std::map<uint32_t, Lane> lanes;
  const size_t maxLag;  // samples one stream may run ahead before the silent ones are padded
  const size_t room;    // what one lane holds
  std::vector<float> mixed, scratch;

  // Appends one stream's block and sums into `mixed` what all streams have; gives that count.
  size_t add(uint32_t stream, const float* samples, size_t count) {
    const auto lane = lanes.find(stream);
    if (lane == lanes.end()) return 0;  // its lane is not in yet, or already gone
    lane->second.pending->write(samples, static_cast<int64_t>(count));
    // Lanes holding 500 and 300 samples give 300, and 200 wait. With 1700 and 100 and a maxLag of
    // 1600, all 1700 go out, the short lane adding silence after its first 100.
    size_t ready = SIZE_MAX, longest = 0;
    for (const auto& [id, l] : lanes) {
      const auto available = static_cast<size_t>(l.pending->availableToRead());
      ready = std::min(ready, available);
      longest = std::max(longest, available);
    }
    if (longest > maxLag) ready = longest;  // a stream that went quiet does not hold the others
    ready = std::min(ready == SIZE_MAX ? 0 : ready, mixed.size());
    std::fill(mixed.begin(), mixed.begin() + static_cast<std::ptrdiff_t>(ready), 0.0f);
    for (auto& [id, l] : lanes) {
      const auto n = static_cast<size_t>(l.pending->read(scratch.data(), static_cast<int64_t>(ready)));
      for (size_t i = 0; i < n; ++i) mixed[i] += scratch[i];
    }
    return ready;
  }
};

SystemAudioTap::SystemAudioTap(bool excludeCurrentProcess, std::vector<int32_t> excludedPIDs)
    : excludeCurrentProcess_(excludeCurrentProcess), excludedPIDs_(std::move(excludedPIDs)) {}

SystemAudioTap::~SystemAudioTap() { stop(); }

// Keeps the given order without duplicates; the own id goes last unless it was listed already.
std::vector<int32_t> SystemAudioTap::effectiveExcludedPIDs() const {
  std::vector<int32_t> out;
  auto add = [&](int32_t pid) {
    if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
  };
  for (auto pid : excludedPIDs_) add(pid);
  if (excludeCurrentProcess_) add(static_cast<int32_t>(::getpid()));
  return out;
}

SystemAudioTap::CaptureState SystemAudioTap::captureState() const { return state_; }

double SystemAudioTap::tapSampleRate() const { return tapSampleRate_.load(); }
uint64_t SystemAudioTap::framesCaptured() const { return framesCaptured_.load(); }
uint64_t SystemAudioTap::nonSilentFrames() const { return nonSilentFrames_.load(); }
uint64_t SystemAudioTap::deviceChanges() const { return deviceChanges_.load(); }
float SystemAudioTap::audioLevel() const { return audioLevel_.load(); }

void SystemAudioTap::startTimestamped(int64_t targetSampleRate,
                                      std::function<void(const CapturedAudioChunk&)> onChunk) {
  // A failed start leaves the state at error, not stopped, so stop() has to be called before
  // another try.
  if (state_.kind != CaptureStateKind::stopped) throw SystemAudioTapError::alreadyRunning();
  framesCaptured_ = 0;
  nonSilentFrames_ = 0;
  deviceChanges_ = 0;
  targetSampleRate_ = targetSampleRate;
  // Set before activate(), since blocks can arrive while the start is still under way.
  onChunk_ = std::move(onChunk);
  try {
    if (targetSampleRate <= 0)
      throw SystemAudioTapError::startFailed("a target rate of " + std::to_string(targetSampleRate));
    activate();
  } catch (const std::exception& e) {
    const std::string message = e.what();
    // stop() sets the state to stopped, so the error is recorded after it.
    stop();
    state_ = {CaptureStateKind::error, message};
    throw;
  }
  state_ = {CaptureStateKind::running, ""};
  LiveAudioLog::systemTap.info(
      "System audio tap started, tap rate " + std::to_string(tapSampleRate()) + " Hz → " +
      std::to_string(targetSampleRate) + " Hz" +
      (capturesPerStream() ? ", leaving out " + std::to_string(effectiveExcludedPIDs().size()) + " process(es)" : ""));
}

void SystemAudioTap::start(int64_t targetSampleRate, std::function<void(const std::vector<float>&)> onSamples) {
  startTimestamped(targetSampleRate, [onSamples = std::move(onSamples)](const CapturedAudioChunk& chunk) {
    if (onSamples) onSamples(chunk.samples);
  });
}

void SystemAudioTap::activate() {
  try {
    server_ = SoundServer::connect("system audio capture");
  } catch (const std::exception& e) {
    throw SystemAudioTapError::tapCreationFailed(e.what());
  }
  // Buffers come before streams, because the first block can arrive as soon as a stream exists.
  // The reserve is one second of samples, the room deliver() cuts its pieces to.
  chunk_ = CapturedAudioChunk{};
  chunk_.samples.reserve(static_cast<size_t>(std::max<int64_t>(1, targetSampleRate_)));
  chunk_.sampleRate = targetSampleRate_;
  if (capturesPerStream()) mix_ = std::make_unique<StreamMix>(static_cast<size_t>(std::max<int64_t>(1, targetSampleRate_ / 10)));
  followDefaultOutput();
  if (mix_) syncStreams();
  // Subscribed last, so the queue cannot run followDefaultOutput() or syncStreams() while the
  // first calls are in progress.
  server_->subscribe([this](bool serverChanged, bool sinkInputs) {
    // On the sound server's thread: hand the work to the control queue.
    controlQueue_.submit([this, serverChanged, sinkInputs] {
      try {
        if (serverChanged) followDefaultOutput();
        if (sinkInputs && mix_) syncStreams();
      } catch (const std::exception& e) {
        // A failure after the start is just logged; the state remains running.
        LiveAudioLog::systemTap.error(std::string("Following the output device failed: ") + e.what());
      }
    });
  });
}

void SystemAudioTap::followDefaultOutput() {
  platform::audio::ServerInfo info;
  std::vector<platform::audio::DeviceInfo> sinks;
  try {
    info = server_->serverInfo();
    sinks = server_->sinks();
  } catch (const std::exception& e) {
    throw SystemAudioTapError::formatReadFailed(e.what());
  }
  const auto sink = std::find_if(sinks.begin(), sinks.end(), [&](const auto& s) { return s.name == info.defaultSink; });
  if (sink == sinks.end() || sink->sampleRate == 0)
    throw SystemAudioTapError::formatReadFailed("no default output device");
  // This is the device's own rate, kept for reporting; the streams record at targetSampleRate_. A
  // previous value of 0 means that capture has just started, so no change is logged.
  const double before = tapSampleRate_.exchange(sink->sampleRate);
  if (before != 0 && before != sink->sampleRate)
    LiveAudioLog::systemTap.info("Tap sample rate changed: " + std::to_string(before) + " Hz → " +
                                 std::to_string(sink->sampleRate) + " Hz");
  // Server events that leave the default monitor as it was must not interrupt a running recording.
  if (sink->monitorSource == monitorSource_) return;
  if (!monitorSource_.empty()) ++deviceChanges_;
  monitorSource_ = sink->monitorSource;
  if (capturesPerStream()) return;
  monitor_.reset();
  MonoStream::Capture capture;
  capture.device = monitorSource_;
  // Blocks of 20 ms: 320 frames at 16000 Hz, with the floor of 64 taking effect below 3200 Hz.
  capture.blockFrames = static_cast<uint32_t>(std::max<int64_t>(64, targetSampleRate_ / 50));
  capture.onSamples = [this](const float* samples, size_t count) { deliver(samples, count); };
  try {
    monitor_ = std::make_unique<MonoStream>(server_, "system audio capture", static_cast<uint32_t>(targetSampleRate_),
                                            capture);
  } catch (const std::exception& e) {
    throw SystemAudioTapError::startFailed(e.what());
  }
}

// Brings the lanes in line with the server's current playback streams: missing ones are added,
// then those no longer wanted are removed. A stream that could not be recorded gets no lane, so
// the next call tries it again.
void SystemAudioTap::syncStreams() {
  const auto excluded = effectiveExcludedPIDs();
  const std::set<int32_t> leftOut(excluded.begin(), excluded.end());
  const auto sinks = server_->sinks();
  std::set<uint32_t> wanted;
  for (const auto& input : server_->sinkInputs()) {
    // An input without a process id cannot be matched with the list, so it is recorded.
    if (input.processId && leftOut.count(*input.processId)) continue;
    // Marked as wanted before the lane check, or the loop at the end would remove lanes already
    // running.
    wanted.insert(input.index);
    if (mix_->lanes.count(input.index)) continue;
    const auto sink = std::find_if(sinks.begin(), sinks.end(), [&](const auto& s) { return s.index == input.sink; });
    if (sink == sinks.end()) continue;
    MonoStream::Capture capture;
    capture.device = sink->monitorSource;
    capture.monitorOf = input.index;
    capture.blockFrames = static_cast<uint32_t>(std::max<int64_t>(64, targetSampleRate_ / 50));
    const uint32_t id = input.index;
    capture.onSamples = [this, id](const float* samples, size_t count) {
      const size_t mixed = mix_->add(id, samples, count);
      if (mixed > 0) deliver(mix_->mixed.data(), mixed);
    };
    StreamMix::Lane lane;
    lane.pending = std::make_unique<AudioSampleRingBuffer>(static_cast<int64_t>(mix_->room));
    try {
      lane.stream = std::make_unique<MonoStream>(server_, "system audio capture of one stream",
                                                 static_cast<uint32_t>(targetSampleRate_), capture);
    } catch (const std::exception& e) {
      LiveAudioLog::systemTap.error(std::string("Cannot record a playback stream: ") + e.what());
      continue;
    }
    // Taken after the stream has been made; add() ignores blocks that arrive before the lane is
    // in.
    SoundServer::Lock hold(*server_);  // no capture callback runs while the lanes change
    mix_->lanes.emplace(id, std::move(lane));
  }
  for (auto it = mix_->lanes.begin(); it != mix_->lanes.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    it->second.stream.reset();  // stopped: its callbacks are over
    SoundServer::Lock hold(*server_);
    it = mix_->lanes.erase(it);
  }
}

void SystemAudioTap::deliver(const float* samples, size_t count) {
  if (count == 0) return;
  uint64_t nonSilent = 0;
  float sum = 0;
  for (size_t i = 0; i < count; ++i) {
    nonSilent += std::fabs(samples[i]) > silenceThreshold;
    sum += samples[i] * samples[i];
  }
  framesCaptured_ += count;
  nonSilentFrames_ += nonSilent;
  audioLevel_ = std::sqrt(sum / static_cast<float>(count));
  if (!onChunk_) return;
  // Time of delivery, not of recording; pieces cut from one block share it.
  chunk_.hostTime = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  // Within the reserved room, a piece at a time: no allocation.
  for (size_t at = 0; at < count; at += chunk_.samples.capacity()) {
    // With a capacity of 16000, a block of 20000 goes out as 16000 and 4000. The reserve of at
    // least 1 keeps the loop's step above zero.
    const size_t n = std::min(chunk_.samples.capacity(), count - at);
    chunk_.samples.assign(samples + at, samples + at + n);
    // chunk_ is refilled for the next piece, so a callback that needs the samples later must copy
    // them.
    onChunk_(chunk_);
  }
}

void SystemAudioTap::stop() {
  // Unsubscribed before the drain, so that no new event is queued behind it. server_ is null if
  // the start never connected.
  if (server_) server_->subscribe({});
  controlQueue_.drain();
  monitor_.reset();
  if (mix_)
    for (auto& [id, lane] : mix_->lanes) lane.stream.reset();  // every stream stopped before its buffers go
  mix_.reset();
  server_.reset();
  monitorSource_.clear();
  tapSampleRate_ = 0;
  audioLevel_ = 0;
  // The frame counters keep their values until the next start.
  state_ = {CaptureStateKind::stopped, ""};
}

std::vector<float> SystemAudioTap::monoMixdown(const std::vector<float>& interleaved, int channels) {
  if (channels < 2) return interleaved;
  if (interleaved.size() < static_cast<size_t>(channels)) return {};
  // Integer division drops an incomplete last frame: 7 samples in 2 channels give 3 frames.
  const size_t frames = interleaved.size() / static_cast<size_t>(channels);
  const float scale = 1.0f / static_cast<float>(channels);
  std::vector<float> out(frames);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) sum += interleaved[f * static_cast<size_t>(channels) + static_cast<size_t>(c)];
    out[f] = scale * sum;
  }
  return out;
}

std::vector<float> SystemAudioTap::monoMixdown(const std::vector<std::vector<float>>& planar) {
  size_t longest = 0;
  for (const auto& c : planar) longest = std::max(longest, c.size());
  if (planar.empty() || longest == 0) return {};
  if (planar.size() == 1) return planar[0];
  const float scale = 1.0f / static_cast<float>(planar.size());
  std::vector<float> out(longest, 0.0f);
  for (size_t i = 0; i < longest; ++i) {
    float sum = 0;
    // A channel that has run out adds silence but still counts in the divisor: {1, 1} and {1} give
    // 1 and 0.5.
    for (const auto& c : planar)
      if (i < c.size()) sum += c[i];
    out[i] = sum * scale;
  }
  return out;
}

std::string SystemAudioTap::describeOSStatus(int32_t status) {
  // Unsigned, so that a negative status shifts in a defined way. 0x61626364 gives 'abcd'
  // (1633837924), whereas 0 has unprintable bytes and gives plain 0.
  const auto u = static_cast<uint32_t>(status);
  const char bytes[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                         static_cast<char>(u)};
  bool printable = true;
  for (char b : bytes) printable = printable && b >= 32 && b <= 126;
  if (!printable) return std::to_string(status);
  return "'" + std::string(bytes, 4) + "' (" + std::to_string(status) + ")";
}

}  // namespace audio
