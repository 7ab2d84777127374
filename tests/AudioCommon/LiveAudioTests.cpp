// Live audio against a private sound server: what the player plays is recorded back from the
// output's monitor, the microphone is fed through a null sink, and full duplex runs both ways.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "AudioCommon/LiveAudio/AudioIO.h"
#include "AudioCommon/LiveAudio/FullDuplexAudioIO.h"
#include "AudioCommon/LiveAudio/StreamingAudioPlayer.h"
#include "AudioCommon/LiveAudio/SystemAudioTap.h"
#include "Platform/Audio/SoundServer.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/AudioCommon/PrivateSoundServer.h"

using audio::AudioIO;
using audio::FullDuplexAudioIO;
using audio::StreamingAudioPlayer;
using audio::SystemAudioTap;
using platform::audio::MonoStream;
using platform::audio::SoundServer;

namespace {

// Collects samples from any thread.
struct Recording {
  std::mutex lock;
  std::vector<float> samples;
  int64_t rate = 0;
  void add(const std::vector<float>& s) {
    std::lock_guard<std::mutex> hold(lock);
    samples.insert(samples.end(), s.begin(), s.end());
  }
  std::vector<float> take() {
    std::lock_guard<std::mutex> hold(lock);
    return samples;
  }
};

// The amplitude of a sine of `frequency` in the samples (a single-bin DFT).
double toneAmplitude(const std::vector<float>& x, double rate, double frequency) {
  if (x.empty()) return 0;
  double re = 0, im = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double phase = 2 * M_PI * frequency * static_cast<double>(i) / rate;
    re += x[i] * std::cos(phase);
    im -= x[i] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(x.size());
}

// The tone's amplitude in the strongest of the recording's last windows of whole periods: a busy
// machine can starve the tone's player for a moment, and the gap it leaves says nothing about the
// capture's rate or level.
double steadyToneAmplitude(const std::vector<float>& x, double rate, double frequency, size_t window, size_t windows) {
  double best = 0;
  for (size_t k = 1; k <= windows && k * window <= x.size(); ++k) {
    const auto end = x.end() - static_cast<std::ptrdiff_t>((k - 1) * window);
    const std::vector<float> part(end - static_cast<std::ptrdiff_t>(window), end);
    best = std::max(best, toneAmplitude(part, rate, frequency));
  }
  return best;
}

// The samples from the recording's first loud one on (none before it): how much of what was
// played the recording covers, gaps where a busy machine starved the player included.
size_t sinceFirstLoud(const std::vector<float>& x, float threshold = 0.05f) {
  const auto first = std::find_if(x.begin(), x.end(), [&](float s) { return std::fabs(s) >= threshold; });
  return static_cast<size_t>(x.end() - first);
}

// The loud part of a recording (past the start-up silence).
std::vector<float> loudPart(const std::vector<float>& x, float threshold = 0.05f) {
  size_t first = 0, last = x.size();
  while (first < x.size() && std::fabs(x[first]) < threshold) ++first;
  while (last > first && std::fabs(x[last - 1]) < threshold) --last;
  return {x.begin() + static_cast<std::ptrdiff_t>(first), x.begin() + static_cast<std::ptrdiff_t>(last)};
}

// Plays a tone into a sink of the private server from a stream of this process.
class TonePlayer {
 public:
  TonePlayer(const std::string& sink, double frequency, float amplitude, uint32_t rate = 48000)
      : server_(SoundServer::connect("tone")) {
    MonoStream::Playback playback;
    playback.device = sink;
    playback.render = [this, frequency, amplitude, rate](float* out, size_t n) {
      for (size_t i = 0; i < n; ++i, ++t_)
        out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * frequency * double(t_) / rate));
    };
    stream_ = std::make_unique<MonoStream>(server_, "tone", rate, playback);
  }

 private:
  std::shared_ptr<SoundServer> server_;
  uint64_t t_ = 0;
  std::unique_ptr<MonoStream> stream_;
};

class LiveAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.ready()) GTEST_SKIP() << server.reason();
  }
  testaudio::PrivateSoundServer server;
};

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Whether `holds` comes true within the deadline: generous, since a busy machine can hold a
// process for seconds, and it returns as soon as the condition holds.
bool eventually(const std::function<bool()>& holds, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (holds()) return true;
    sleepMs(10);
  }
  return holds();
}

}  // namespace

TEST_F(LiveAudioTest, AToneThroughThePlayerComesBackFromTheOutputMonitorAtTheTapRate) {
  SystemAudioTap tap(false, {});
  Recording heard;
  int64_t chunkRate = 0;
  tap.startTimestamped(16000, [&](const audio::CapturedAudioChunk& c) {
    chunkRate = c.sampleRate;
    EXPECT_TRUE(c.hostTime.has_value());
    heard.add(c.samples);
  });
  EXPECT_EQ(tap.tapSampleRate(), 48000);

  StreamingAudioPlayer player;
  // Playback starts once the whole tone is queued (its last chunk fills the pre-buffer), so a busy
  // machine that holds this thread between two chunks cannot run the player dry.
  player.preBufferDuration = 0.6;
  player.start(24000);
  std::atomic<int> finished{0};
  player.onPlaybackFinished = [&] { ++finished; };
  const auto tone = fixtures::sine(0.6, 24000, 440, 0.5f);
  for (size_t i = 0; i < tone.size(); i += 2400)
    player.play({tone.begin() + static_cast<std::ptrdiff_t>(i),
                 tone.begin() + static_cast<std::ptrdiff_t>(std::min(tone.size(), i + 2400))},
                24000);
  player.markGenerationComplete();
  EXPECT_TRUE(eventually([&] { return finished > 0; }));
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(player.isPlaying());
  EXPECT_TRUE(eventually([&] { return player.totalRead() == player.totalWritten(); }));  // all went to the server
  // The monitor hands the tone over later than it plays: 0.8 s from its start cover it all.
  EXPECT_TRUE(eventually([&] { return sinceFirstLoud(heard.take()) >= 12800; }));
  tap.stop();

  const auto all = heard.take();
  const auto loud = loudPart(all);
  EXPECT_EQ(chunkRate, 16000);
  // 0.6 s at 16 kHz, give or take the fade-in and the converters' edges.
  EXPECT_NEAR(static_cast<double>(loud.size()), 9600, 600);
  ASSERT_GT(loud.size(), 4000u);
  const std::vector<float> middle(loud.begin() + 1000, loud.end() - 1000);
  // A busy machine can keep this process from handing the server its next block in time, and the
  // server plays silence in its place: the tone's level is read in the strongest window of whole
  // periods (1600 samples hold 44 of 440 Hz and 100 of 1 kHz at 16 kHz).
  EXPECT_NEAR(steadyToneAmplitude(middle, 16000, 440, 1600, middle.size() / 1600), 0.5, 0.05);
  EXPECT_LT(toneAmplitude(middle, 16000, 1000), 0.02);
  // The tap counts what it delivered.
  EXPECT_EQ(tap.framesCaptured(), all.size());
  EXPECT_EQ(tap.nonSilentFrames(),
            static_cast<uint64_t>(std::count_if(all.begin(), all.end(), [](float x) {
              return std::fabs(x) > SystemAudioTap::silenceThreshold;
            })));
  EXPECT_GT(tap.nonSilentFrames(), 4000u);
  EXPECT_EQ(player.underflowCount(), 0);
}

TEST_F(LiveAudioTest, ThePlayerPlaysAResampledUtteranceToItsLastSample) {
  StreamingAudioPlayer player;
  player.preBufferDuration = 10;  // what is written counts, not what has played yet
  player.start(24000);
  const auto tone = fixtures::sine(0.8, 16000, 440, 0.5f);  // 12,800 samples
  for (int utterance = 0; utterance < 2; ++utterance) {
    for (size_t i = 0; i < tone.size(); i += 1600)
      player.play({tone.begin() + static_cast<std::ptrdiff_t>(i), tone.begin() + static_cast<std::ptrdiff_t>(i + 1600)},
                  16000);
    player.markGenerationComplete();
    // 0.8 s at 24 kHz: the converter's tail is played too, and the next utterance starts afresh.
    EXPECT_NEAR(static_cast<double>(player.totalWritten()), 19200, 2) << utterance;
    player.resetGeneration();
  }
  player.stop();
}

TEST_F(LiveAudioTest, SystemCaptureCanLeaveTheOwnProcessOut) {
  // Another process plays 1 kHz; this one plays 440 Hz. Left out, only the other is heard.
  const std::string raw = server.folder() + "/tone.raw";
  {
    const auto tone = fixtures::sine(10.0, 48000, 1000, 0.4f);  // longer than the waits below
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * sizeof(float)));
  }
  pid_t other = -1;
  const char* argv[] = {"pacat",     "--playback", "--format=float32le", "--rate=48000", "--channels=1",
                        raw.c_str(), nullptr};
  ASSERT_EQ(::posix_spawnp(&other, "pacat", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  TonePlayer own("speakers", 440, 0.4f);
  // Both play before the capture starts.
  EXPECT_TRUE(eventually([&] {
    const auto inputs = SoundServer::connect("probe")->sinkInputs();
    return std::any_of(inputs.begin(), inputs.end(), [&](const auto& i) { return i.processId == other; });
  }));

  SystemAudioTap tap(true, {});
  EXPECT_TRUE(tap.capturesPerStream());
  Recording heard;
  tap.start(16000, [&](const std::vector<float>& s) { heard.add(s); });
  EXPECT_TRUE(eventually([&] { return heard.take().size() >= 12800; }));  // 0.8 s
  tap.stop();
  ::kill(other, SIGTERM);
  ::waitpid(other, nullptr, 0);

  const auto got = heard.take();
  ASSERT_GT(got.size(), 4000u);
  const std::vector<float> tail(got.end() - 4000, got.end());
  EXPECT_NEAR(toneAmplitude(tail, 16000, 1000), 0.4, 0.06);
  EXPECT_LT(toneAmplitude(tail, 16000, 440), 0.02);
  EXPECT_NO_THROW(tap.stop());  // a second stop is harmless
}

TEST_F(LiveAudioTest, TheMicrophoneDeliversChunksAtTheTargetRateAndLevel) {
  TonePlayer feed("mic", 300, 0.5f);
  AudioIO io(false, 24000, true);
  Recording heard;
  // Each chunk's level as the capture computes it, with the chunk's length.
  std::mutex chunkLock;
  std::vector<std::pair<size_t, float>> chunkLevels;
  io.startMicrophoneTimestamped(16000, [&](const audio::CapturedAudioChunk& c) {
    EXPECT_EQ(c.sampleRate, 16000);
    EXPECT_EQ(c.frameIndex, 0);
    EXPECT_FALSE(c.isFinal);
    heard.add(c.samples);
    double sum = 0;
    for (float s : c.samples) sum += double(s) * s;
    std::lock_guard<std::mutex> hold(chunkLock);
    chunkLevels.emplace_back(c.samples.size(), static_cast<float>(std::sqrt(sum / double(c.samples.size()))));
  });
  EXPECT_EQ(io.microphoneState().kind, audio::MicrophoneState::Kind::running);
  EXPECT_FALSE(io.echoCancellationActive());
  EXPECT_EQ(io.captureDevice(), "mic.monitor");  // the default input, taken at its own 48 kHz
  // Readings while at least 0.6 s arrive.
  std::vector<float> readings;
  EXPECT_TRUE(eventually([&] {
    sleepMs(50);
    readings.push_back(io.audioLevel());
    return readings.size() >= 12 && heard.take().size() >= 9600;
  }));
  io.stopMicrophone();
  EXPECT_EQ(io.microphoneState().kind, audio::MicrophoneState::Kind::stopped);
  EXPECT_EQ(io.audioLevel(), 0.0f);
  const auto got = heard.take();
  ASSERT_GT(got.size(), 6000u);
  // Every reading is the level of a block that was delivered.
  for (float r : readings) {
    if (r == 0) continue;  // before the first block
    EXPECT_TRUE(std::any_of(chunkLevels.begin(), chunkLevels.end(), [&](const auto& c) { return c.second == r; })) << r;
  }
  // A block's level is its root mean square: over all blocks, the length-weighted mean of the
  // squared levels is the mean square of everything captured. (The server hands over blocks as
  // short as one sample, more of them when busy, so single readings say little of the tone's
  // level; its amplitude is checked on the samples below.)
  double weighted = 0, squares = 0;
  for (const auto& [length, level] : chunkLevels) weighted += double(level) * level * double(length);
  for (float x : got) squares += double(x) * x;
  EXPECT_NEAR(weighted / double(got.size()), squares / double(got.size()), 1e-6);
  // 1600 samples hold 30 whole periods of 300 Hz at 16 kHz; a wrong capture rate moves the tone
  // far out of that window's 10 Hz bins.
  EXPECT_NEAR(steadyToneAmplitude(got, 16000, 300, 1600, got.size() / 1600), 0.5, 0.05);
}

TEST_F(LiveAudioTest, FullDuplexPlaysAndCapturesAtOnce) {
  TonePlayer feed("mic", 300, 0.5f);
  SystemAudioTap monitor(false, {});
  Recording played;
  monitor.start(16000, [&](const std::vector<float>& s) { played.add(s); });

  // The utterance's ten blocks are handed to the player's queue at once and are all in its
  // pre-buffer before it plays: a busy machine that holds the queue between two blocks cannot run
  // the player dry before the utterance ends.
  FullDuplexAudioIO duplex({16000, 24000, 320, 10, false});
  Recording captured;
  duplex.start([&](const std::vector<float>& s) { captured.add(s); });
  EXPECT_EQ(duplex.state().kind, FullDuplexAudioIO::State::Kind::running);
  {
    // The microphone may already have delivered a block (and set its level); nothing was played.
    const auto atStart = duplex.statistics();
    EXPECT_EQ(atStart.scheduledBuffers, 0);
    EXPECT_EQ(atStart.completedBuffers, 0);
    EXPECT_EQ(atStart.underruns, 0);
  }
  const auto tone = fixtures::sine(0.5, 24000, 660, 0.5f);
  for (size_t i = 0; i < tone.size(); i += 1200)
    duplex.schedulePlayback({tone.begin() + static_cast<std::ptrdiff_t>(i),
                             tone.begin() + static_cast<std::ptrdiff_t>(std::min(tone.size(), i + 1200))});
  float microphoneLevel = 0;  // the loudest block, as for the microphone alone
  int readings = 0;
  // Until the utterance has played and the monitor covers it (0.5 s and a margin from its start),
  // and at least a second has passed.
  EXPECT_TRUE(eventually([&] {
    sleepMs(100);
    microphoneLevel = std::max(microphoneLevel, duplex.statistics().microphoneLevel);
    return ++readings >= 10 && duplex.statistics().completedBuffers == 10 &&
           sinceFirstLoud(played.take()) >= 11200 && captured.take().size() >= 9600;
  }));
  const auto stats = duplex.statistics();
  duplex.stop();
  monitor.stop();
  EXPECT_EQ(stats.scheduledBuffers, 10);
  EXPECT_EQ(stats.completedBuffers, 10);
  EXPECT_EQ(stats.underruns, 1);  // the end of the utterance drains the player
  EXPECT_GT(microphoneLevel, 0.3f);

  const auto heardOut = loudPart(played.take());
  ASSERT_GT(heardOut.size(), 6000u);
  // 1600 samples hold 66 whole periods of 660 Hz (and 30 of 300 Hz) at 16 kHz.
  const std::vector<float> middle(heardOut.begin() + 500, heardOut.end() - 500);
  EXPECT_NEAR(steadyToneAmplitude(middle, 16000, 660, 1600, middle.size() / 1600), 0.5, 0.05);
  const auto heardIn = captured.take();
  ASSERT_GT(heardIn.size(), 8000u);
  EXPECT_NEAR(steadyToneAmplitude(heardIn, 16000, 300, 1600, heardIn.size() / 1600), 0.5, 0.05);

  duplex.schedulePlayback(tone);  // after stop: nothing
  EXPECT_EQ(duplex.state().kind, FullDuplexAudioIO::State::Kind::stopped);
  duplex.stop();
}

namespace {

// A third output, whose monitor is another input (a canceller cannot work between an output and
// its own monitor).
constexpr const char* kOtherSink = "load-module module-null-sink sink_name=other rate=48000\n";

// The sources of the echo-cancel modules the server runs.
std::vector<std::string> echoCancellers() {
  const auto probe = SoundServer::connect("probe");
  const auto sources = probe->sources();
  std::vector<std::string> found;
  for (const auto& m : probe->modules())
    for (const auto& source : sources)
      if (m.name == "module-echo-cancel" && source.ownerModule == m.index && !source.isMonitor)
        found.push_back(source.name);
  return found;
}

// The device a filter source works on.
std::string masterOf(const std::string& source) {
  for (const auto& s : SoundServer::connect("probe")->sources())
    if (s.name == source) return s.masterDevice;
  return "(no such source)";
}

// Runs pactl on the private server; its exit status.
int pactl(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>("pactl")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "pactl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// This program started again as a run that holds a capture with echo cancellation until it is
// killed: it prints "held " and the capture's device, then waits.
constexpr const char* kHoldCapture = "SV_TEST_HOLD_ECHO_CAPTURE";

class HeldCapture : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv(kHoldCapture)) return;
    std::string line;
    try {
      static AudioIO io(true, 24000, false);
      io.startMicrophone(16000, [](const std::vector<float>&) {});
      line = "held " + io.captureDevice() + "\n";
    } catch (const std::exception& e) {
      line = std::string("failed: ") + e.what() + "\n";
    }
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) ::_exit(1);
    for (;;) ::pause();
  }
};
[[maybe_unused]] ::testing::Environment* const heldCapture = ::testing::AddGlobalTestEnvironment(new HeldCapture);

// Starts a held capture; its process and the line it printed.
std::pair<pid_t, std::string> startHeldCapture() {
  int out[2];
  if (::pipe(out) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const char* argv[] = {self.c_str(), filter.c_str(), nullptr};
  ::setenv(kHoldCapture, "1", 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  ::unsetenv(kHoldCapture);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The test framework prints its own lines first.
  std::string line, held;
  if (rc == 0)
    for (char c; held.empty();) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || ::read(out[0], &c, 1) != 1) break;
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (line.rfind("held ", 0) == 0 || line.rfind("failed: ", 0) == 0) held = line;
      line.clear();
    }
  ::close(out[0]);
  return {rc == 0 ? pid : -1, held.rfind("held ", 0) == 0 ? held.substr(5) : held};
}

}  // namespace

TEST_F(LiveAudioTest, EchoCancellationIsLoadedForTheOwnStreamsAndUnloadedAfter) {
  ASSERT_TRUE(echoCancellers().empty());
  {
    AudioIO io(true, 24000, true);
    Recording heard;
    io.startMicrophone(16000, [&](const std::vector<float>& s) { heard.add(s); });
    EXPECT_EQ(io.microphoneState().kind, audio::MicrophoneState::Kind::running);
    EXPECT_TRUE(io.echoCancellationActive());
    EXPECT_EQ(io.captureDevice().rfind("sv_echo_cancel_", 0), 0u) << io.captureDevice();
    EXPECT_EQ(echoCancellers(), std::vector<std::string>{io.captureDevice()});
    EXPECT_TRUE(eventually([&] { return heard.take().size() >= 1600; }));  // it delivers
    io.stopMicrophone();
    EXPECT_TRUE(echoCancellers().empty());
  }
  FullDuplexAudioIO duplex({16000, 24000, 320, 3, true});
  duplex.start([](const std::vector<float>&) {});
  EXPECT_TRUE(duplex.echoCancellationActive());
  EXPECT_EQ(echoCancellers().size(), 1u);
  duplex.stop();
  EXPECT_TRUE(echoCancellers().empty());
}

// Two captures at once: the first one's stop must not take the canceller from under the second,
// and a canceller unloaded from outside is reported lost.
TEST_F(LiveAudioTest, EachCaptureKeepsItsEchoCancellerWhileItRuns) {
  TonePlayer feed("mic", 300, 0.5f);
  AudioIO first(true, 24000, true);
  AudioIO second(true, 24000, false);
  Recording heard;
  first.startMicrophone(16000, [](const std::vector<float>&) {});
  second.startMicrophone(16000, [&](const std::vector<float>& s) { heard.add(s); });
  FullDuplexAudioIO duplex({16000, 24000, 320, 3, true});
  duplex.start([](const std::vector<float>&) {});
  const std::string device = second.captureDevice();
  ASSERT_EQ(device.rfind("sv_echo_cancel_", 0), 0u) << device;
  EXPECT_EQ(masterOf(device), "mic.monitor");

  first.stopMicrophone();
  EXPECT_TRUE(second.echoCancellationActive());
  EXPECT_TRUE(duplex.echoCancellationActive());
  sleepMs(200);  // long enough for the server to move a stream whose source went
  EXPECT_EQ(second.captureDevice(), device);
  const size_t before = heard.take().size();
  EXPECT_TRUE(eventually([&] { return heard.take().size() >= before + 1600; }));  // it goes on delivering

  const auto probe = SoundServer::connect("probe");
  for (const auto& source : probe->sources())
    if (source.name == device && source.ownerModule) probe->unloadModule(*source.ownerModule);
  EXPECT_TRUE(eventually([&] { return !second.echoCancellationActive(); }));
  EXPECT_TRUE(duplex.echoCancellationActive());
  EXPECT_EQ(echoCancellers().size(), 1u);  // the duplex's own
  second.stopMicrophone();
  duplex.stop();
  EXPECT_TRUE(echoCancellers().empty());
}

// A run killed while it captured leaves its canceller loaded; the next run unloads it and cancels
// between the defaults as they are now.
TEST(LiveAudioEchoCancel, ACancellerLeftByAKilledRunIsUnloadedByTheNext) {
  testaudio::PrivateSoundServer server(kOtherSink);
  if (!server.ready()) GTEST_SKIP() << server.reason();
  const size_t connections = SoundServer::connect("probe")->clients().size();
  const auto [pid, held] = startHeldCapture();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(held.rfind("sv_echo_cancel_", 0), 0u) << held;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return SoundServer::connect("probe")->clients().size() <= connections; }));
  ASSERT_EQ(echoCancellers(), std::vector<std::string>{held});

  ASSERT_EQ(pactl({"set-default-source", "other.monitor"}), 0);
  AudioIO io(true, 24000, false);
  io.startMicrophone(16000, [](const std::vector<float>&) {});
  EXPECT_TRUE(io.echoCancellationActive());
  EXPECT_EQ(echoCancellers(), std::vector<std::string>{io.captureDevice()});
  EXPECT_EQ(masterOf(io.captureDevice()), "other.monitor");
  io.stopMicrophone();
  EXPECT_TRUE(echoCancellers().empty());
}

TEST(LiveAudioEchoCancel, AStartFailsWhenNoEchoCancellerCanBeHad) {
  testaudio::PrivateSoundServer server(testaudio::PrivateSoundServer::Setup{"", true, false});  // clients may not load modules
  if (!server.ready()) GTEST_SKIP() << server.reason();
  AudioIO io(true, 24000, false);
  EXPECT_THROW(io.startMicrophone(16000, [](const std::vector<float>&) {}), platform::audio::SoundServerError);
  EXPECT_EQ(io.microphoneState().kind, audio::MicrophoneState::Kind::error);
  EXPECT_EQ(io.microphoneState().message.rfind("Cannot enable acoustic echo cancellation: ", 0), 0u)
      << io.microphoneState().message;
  FullDuplexAudioIO duplex({16000, 24000, 320, 3, true});
  EXPECT_THROW(duplex.start([](const std::vector<float>&) {}), platform::audio::SoundServerError);
  EXPECT_EQ(duplex.state().kind, FullDuplexAudioIO::State::Kind::failed);
  EXPECT_EQ(duplex.state().message.rfind("Cannot enable acoustic echo cancellation: ", 0), 0u);
  // Without echo cancellation the same server serves.
  FullDuplexAudioIO plain({16000, 24000, 320, 3, false});
  plain.start([](const std::vector<float>&) {});
  EXPECT_EQ(plain.state().kind, FullDuplexAudioIO::State::Kind::running);
}

TEST(LiveAudioDevices, AServerWithoutInputsOrOutputsHasNoUsableFormat) {
  testaudio::PrivateSoundServer server(testaudio::PrivateSoundServer::Setup{"", false, true});
  if (!server.ready()) GTEST_SKIP() << server.reason();
  FullDuplexAudioIO duplex({16000, 24000, 320, 3, false});
  try {
    duplex.start([](const std::vector<float>&) {});
    ADD_FAILURE();
  } catch (const audio::AudioModelError& e) {
    EXPECT_EQ(e.kind(), audio::AudioModelError::Case::invalidDeviceFormat);
  }
  EXPECT_EQ(duplex.state(),
            (FullDuplexAudioIO::State{FullDuplexAudioIO::State::Kind::failed,
                                      "the selected audio device has no usable input/output format"}));
  AudioIO io(false, 24000, false);
  io.startMicrophone(16000, [](const std::vector<float>&) {});  // returns; the state says why
  EXPECT_EQ(io.microphoneState(), (audio::MicrophoneState{audio::MicrophoneState::Kind::error, "Cannot create mono format"}));
}

TEST(LiveAudioFrozenServer, EveryStartGivesUpWithinSecondsWhenTheServerNeverAnswers) {
  testaudio::PrivateSoundServer::Setup setup;
  setup.freezable = true;
  testaudio::PrivateSoundServer server(setup);
  if (!server.ready()) GTEST_SKIP() << server.reason();
  // A connection made before the server froze, for the stream set-up.
  auto connected = SoundServer::connect("before the freeze");
  // Each start waits out the whole answer time; a short one tells the same.
  const auto answerTime = platform::audio::setAnswerTimeoutForTests(std::chrono::milliseconds(500));
  server.freeze();
  const auto noAnswer = [](const std::function<void()>& start) {
    try {
      start();
      ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("The sound server did not answer within"), std::string::npos) << e.what();
    }
  };
  AudioIO io(false, 24000, false);
  noAnswer([&] { io.startMicrophone(16000, [](const std::vector<float>&) {}); });
  EXPECT_EQ(io.microphoneState().kind, audio::MicrophoneState::Kind::error);
  noAnswer([&] {
    MonoStream::Playback silence;
    silence.render = [](float* out, size_t n) { std::fill(out, out + n, 0.0f); };
    MonoStream stream(connected, "frozen", 48000, silence);
  });
  noAnswer([&] { connected->sources(); });
  platform::audio::setAnswerTimeoutForTests(answerTime);
  server.thaw();
}

// The user's own canceller is used while it works between the default input and output, and
// left loaded.
TEST(LiveAudioEchoCancel, TheServersEchoCancellerIsUsedBetweenTheDefaults) {
  testaudio::PrivateSoundServer server(std::string(kOtherSink) +
                                       "load-module module-echo-cancel source_master=mic.monitor sink_master=speakers "
                                       "aec_method=null source_name=ec_source sink_name=ec_sink\n");
  if (!server.ready()) GTEST_SKIP() << server.reason();
  struct Case {
    const char* source;
    const char* sink;
    bool used;
  };
  const Case cases[] = {
      {"mic.monitor", "speakers", true},        // the devices it works on
      {"ec_source", "ec_sink", true},           // its own devices
      {"other.monitor", "speakers", false},  // another input
      {"mic.monitor", "other", false},       // another output
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.sink);
    ASSERT_EQ(pactl({"set-default-source", c.source}), 0);
    ASSERT_EQ(pactl({"set-default-sink", c.sink}), 0);
    AudioIO io(true, 24000, false);
    io.startMicrophone(16000, [](const std::vector<float>&) {});
    EXPECT_TRUE(io.echoCancellationActive());
    if (c.used) {
      EXPECT_EQ(io.captureDevice(), "ec_source");
    } else {
      EXPECT_NE(io.captureDevice(), "ec_source");
      EXPECT_EQ(masterOf(io.captureDevice()), c.source);
    }
    io.stopMicrophone();
    EXPECT_EQ(echoCancellers(), std::vector<std::string>{"ec_source"});
  }
}
