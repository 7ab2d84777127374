// The sample ring buffers, the player's start-up fade, the full-duplex settings, the system
// capture's helpers and the model loader: everything of live audio that needs no sound server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <thread>

#include "AudioCommon/LiveAudio/AudioIO.h"
#include "AudioCommon/LiveAudio/AudioRingBuffer.h"
#include "AudioCommon/LiveAudio/FullDuplexAudioIO.h"
#include "AudioCommon/LiveAudio/FullDuplexPlayback.h"
#include "AudioCommon/LiveAudio/ModelLoader.h"
#include "AudioCommon/LiveAudio/PlaybackSampleBuffer.h"
#include "AudioCommon/LiveAudio/StreamingAudioPlayer.h"
#include "AudioCommon/LiveAudio/SystemAudioTap.h"
#include "AudioCommon/Resampler.h"
#include "tests/AudioCommon/MediaFixtures.h"

using audio::AudioRingBuffer;
using audio::AudioSampleRingBuffer;
using audio::PlaybackSampleBuffer;

namespace {

// Cuts the result to the count read() returns, so a short read shows as a shorter vector and not
// as trailing zeros.
std::vector<float> readAll(PlaybackSampleBuffer& b, int64_t n) {
  std::vector<float> out(static_cast<size_t>(n));
  out.resize(static_cast<size_t>(b.read(out.data(), n)));
  return out;
}

}  // namespace

// Three answers to a full buffer: the first ring drops its oldest samples, the second refuses the
// excess and returns how many it took, the third keeps the excess in a queue behind its ring.
TEST(SampleRingBuffers, KeepNewestStoreWhatFitsOrParkTheRest) {
  AudioRingBuffer newest(4);
  newest.write({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(newest.read(4), (std::vector<float>{3, 4, 5, 6}));
  // An empty ring still returns the length asked for, filled with zeros; a caller cannot tell
  // these from stored zeros, so available() is checked as well.
  EXPECT_EQ(newest.read(2), (std::vector<float>{0, 0}));
  EXPECT_EQ(newest.available(), 0);
  newest.write({7, 8});
  EXPECT_EQ(newest.read(3), (std::vector<float>{7, 8, 0}));
  newest.write({1, 2, 3, 4, 5, 6, 7, 8, 9});  // longer than the ring: its last four
  EXPECT_EQ(newest.read(4), (std::vector<float>{6, 7, 8, 9}));

  AudioSampleRingBuffer bounded(4);
  // Four slots hold three samples, as one slot stays unused; hence a buffer of one slot has no
  // room at all, as checked below.
  EXPECT_EQ(bounded.write({1, 2, 3, 4, 5}), 3);
  EXPECT_EQ(bounded.availableToWrite(), 0);
  EXPECT_EQ(bounded.write({9}), 0);
  float out[4] = {};
  EXPECT_EQ(bounded.read(out, 2), 2);
  EXPECT_EQ(bounded.write({4, 5}), 2);  // straddles the end of the storage
  // Only three samples are stored (the 3 left from the first write, then 4 and 5), so a read of
  // four comes back short and is not padded.
  EXPECT_EQ(bounded.read(out, 4), 3);
  EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{3, 4, 5}));
  EXPECT_EQ(bounded.read(out, 1), 0);
  EXPECT_EQ(AudioSampleRingBuffer(1).availableToWrite(), 0);

  PlaybackSampleBuffer playback(4);
  playback.write({1, 2, 3, 4, 5});  // 1, 2, 3 in the ring, 4 and 5 parked
  EXPECT_EQ(readAll(playback, 1), (std::vector<float>{1}));
  playback.write({6});  // goes behind the parked samples although the ring has room
  // 2 and 3 in the ring plus 4, 5 and 6 parked. Had 6 gone into the free slot of the ring, it
  // would have played before 4.
  EXPECT_EQ(playback.availableToRead(), 5);
  EXPECT_EQ(readAll(playback, 6), (std::vector<float>{2, 3, 4, 5, 6}));
  EXPECT_EQ(readAll(playback, 0).size(), 0u);
  playback.write({});
  EXPECT_EQ(playback.availableToRead(), 0);
  // Fills the ring with 7, 8 and 9 and parks 10, so that the reset has to empty both places.
  playback.write({7, 8, 9, 10});
  playback.reset();
  EXPECT_EQ(playback.availableToRead(), 0);
  playback.write({11});
  EXPECT_EQ(readAll(playback, 2), (std::vector<float>{11}));
  PlaybackSampleBuffer tiny(0);  // two slots: one sample in the ring
  tiny.write({1, 2});
  EXPECT_EQ(readAll(tiny, 2), (std::vector<float>{1, 2}));
}

// One producer and one consumer hammer each buffer for a fixed time; every sample must arrive in
// order (and, for the newest-keeping ring, nothing may arrive out of order or torn).
TEST(SampleRingBuffers, OneProducerOneConsumerUnderStress) {
  using Clock = std::chrono::steady_clock;
  const auto runFor = std::chrono::milliseconds(300);
  {
    // Ring, write block and read block (257, 37 and 53) share no common factor, so the places
    // where blocks meet the end of the storage keep shifting.
    AudioSampleRingBuffer ring(257);
    std::atomic<bool> done{false};
    std::atomic<int64_t> produced{0};
    std::thread producer([&] {
      std::vector<float> block(37);
      int64_t next = 0;
      const auto end = Clock::now() + runFor;
      while (Clock::now() < end || next < 20000) {  // at least this much, however loaded the machine
        // Each sample is its own position modulo 1000003. Values that small are whole numbers a
        // float holds exactly, so the consumer can compare with ==.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>((next + int64_t(i)) % 1000003);
        // Advances only by what was stored; the refused end of a block is generated again at the
        // start of the next one.
        next += ring.write(block);
      }
      // The total is stored before the flag is raised.
      produced = next;
      done = true;
    });
    int64_t expected = 0;
    bool inOrder = true;
    float out[53];
    // The flag must be read before the fill level. The other way round, the ring could look empty,
    // then get its last block and the flag, and the loop would end with samples unread.
    while (!done || ring.availableToRead() > 0) {
      const int64_t n = ring.read(out, 53);
      // `expected` counts every sample read, right or wrong, so it doubles as the total compared
      // with `produced`; one wrong sample leaves inOrder false for good.
      for (int64_t i = 0; i < n; ++i, ++expected) inOrder = inOrder && out[i] == float(expected % 1000003);
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(expected, produced.load());
    EXPECT_GE(expected, 20000);
  }
  {
    PlaybackSampleBuffer buffer(64);
    std::atomic<bool> done{false};
    std::atomic<int64_t> produced{0};
    std::thread producer([&] {
      int64_t next = 0;
      const auto end = Clock::now() + runFor;
      while (Clock::now() < end) {
        // Lengths run 1, 2, 4, 8, 16, 32, 64, 31 and so on, with 97 as the upper bound: some
        // blocks fit the ring and others must spill over into the parked samples.
        std::vector<float> block(static_cast<size_t>(1 + next % 97));
        for (auto& s : block) s = static_cast<float>(next++ % 1000003);
        buffer.write(block);
        // write() takes everything, so nothing else slows the producer; past this backlog it
        // offers the consumer a turn, which does not cap the backlog.
        if (buffer.availableToRead() > 100000) std::this_thread::yield();
      }
      produced = next;
      done = true;
    });
    int64_t expected = 0;
    bool inOrder = true;
    float out[128];
    while (!done || buffer.availableToRead() > 0) {
      const int64_t n = buffer.read(out, 128);
      for (int64_t i = 0; i < n; ++i, ++expected) inOrder = inOrder && out[i] == float(expected % 1000003);
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    // Nothing may be refused or dropped here, so the totals must match although the producer
    // ignores how full the buffer is.
    EXPECT_EQ(expected, produced.load());
  }
  {
    AudioRingBuffer ring(512);
    std::atomic<bool> done{false};
    std::thread producer([&] {
      std::vector<float> block(64);
      // Starts at 1 because the consumer takes 0 for the padding after the stored samples.
      float next = 1;
      const auto end = Clock::now() + runFor;
      while (Clock::now() < end && next < 8e6f) {  // exact in float all the way
        for (auto& s : block) s = next++;
        ring.write(block);
      }
      done = true;
    });
    bool increasing = true;
    float last = 0;
    // Ends without draining and compares no totals: this ring may overwrite samples before they
    // are read, so gaps are allowed.
    while (!done) {
      for (float s : ring.read(100)) {
        if (s == 0) break;  // silence after what was stored
        // Strictly greater, so a sample delivered twice fails just as one out of order does.
        increasing = increasing && s > last;
        last = s;
      }
    }
    producer.join();
    EXPECT_TRUE(increasing);
  }
}

TEST(StreamingPlayback, StartupDeclickFadesAndPrerolls) {
  const std::vector<float> ones(1000, 1.0f);
  // The last two arguments are seconds of leading silence and seconds of fade: 0.005 × 48000 = 240
  // samples, rising from 0 at index 0 to 1 at index 239, with about half at index 120.
  auto faded = audio::StreamingAudioPlayer::startupDeclick(ones, 48000, 0, 0.005);
  EXPECT_EQ(faded[0], 0.0f);
  EXPECT_EQ(faded[239], 1.0f);  // 240 samples at 48 kHz
  EXPECT_LT(faded[120], 0.6f);
  EXPECT_GT(faded[120], 0.4f);
  // Even a fade of no length silences the first sample, so the output still starts from zero.
  faded = audio::StreamingAudioPlayer::startupDeclick(ones, 48000, 0, 0);
  EXPECT_EQ(faded[0], 0.0f);
  EXPECT_EQ(faded[1], 1.0f);
  // 0.1 s at 24 kHz puts 2400 zeros in front. Index 2399 is the last of them, and the fade starts
  // after it.
  faded = audio::StreamingAudioPlayer::startupDeclick(ones, 24000, 0.1, 0.005);
  EXPECT_EQ(faded.size(), 1000u + 2400u);
  EXPECT_EQ(faded[2399], 0.0f);
  // An empty chunk stays empty in spite of the full second of silence asked for, and a rate of
  // zero returns the samples untouched.
  EXPECT_EQ(audio::StreamingAudioPlayer::startupDeclick({}, 48000, 1, 1).size(), 0u);
  EXPECT_EQ(audio::StreamingAudioPlayer::startupDeclick(ones, 0, 1, 1), ones);
}

// start() is never called, so the counters and the finished callback have to work with no stream
// open.
TEST(StreamingPlayback, UtteranceBookkeepingWithoutAStream) {
  audio::StreamingAudioPlayer player;
  int finished = 0;
  player.onPlaybackFinished = [&] { ++finished; };
  player.markGenerationComplete();  // nothing written: reported at once, on this thread
  // The same utterance is not reported a second time.
  player.markGenerationComplete();
  EXPECT_EQ(finished, 1);
  player.resetGeneration();
  player.scheduleChunk(std::vector<float>(100, 0.001f));  // a silent first chunk is dropped
  EXPECT_EQ(player.totalWritten(), 0);
  player.scheduleChunk(std::vector<float>(100, 0.5f));
  EXPECT_EQ(player.totalWritten(), 100);
  EXPECT_TRUE(player.isPlaying());
  // Stopping also clears the count of written samples, not just the playing state.
  player.fadeOutAndStop();
  EXPECT_FALSE(player.isPlaying());
  EXPECT_EQ(player.totalWritten(), 0);
}

TEST(FullDuplexSettings, ValidationNamesTheFirstBadField) {
  using Config = audio::FullDuplexAudioIO::Configuration;
  // A null message marks a valid row. The rows with 1 and 32 show that both ends of the prebuffer
  // range are allowed, 0 and 33 that their neighbours are not.
  struct Case {
    Config config;
    const char* message;
  } cases[] = {
      {{0, 24000, 256, 3, false}, "input sample rate must be positive"},
      {{16000, 0, 256, 3, false}, "output sample rate must be positive"},
      {{16000, 24000, 0, 3, false}, "input buffer size must be positive"},
      {{16000, 24000, 256, 0, false}, "playback prebuffer must be between 1 and 32 frames"},
      {{16000, 24000, 256, 33, false}, "playback prebuffer must be between 1 and 32 frames"},
      {{16000, 24000, 256, 1, false}, nullptr},
      {{16000, 24000, 256, 32, true}, nullptr},
  };
  for (const auto& c : cases) {
    if (!c.message) {
      EXPECT_NO_THROW(c.config.validate());
      continue;
    }
    // A validate() that returns normally reaches ADD_FAILURE, which prints the expected message
    // and so tells which row failed.
    try {
      c.config.validate();
      ADD_FAILURE() << c.message;
    } catch (const audio::AudioModelError& e) {
      EXPECT_EQ(e.kind(), audio::AudioModelError::Case::invalidDuplexConfiguration);
      EXPECT_EQ(std::string(e.what()), std::string("invalid full-duplex audio configuration: ") + c.message);
    }
  }
  audio::FullDuplexAudioIO idle({16000, 24000, 256, 3, false});
  idle.schedulePlayback({1, 2, 3});  // not running: dropped
  // Stopping must work on an object that was never started, and again after that; the dropped
  // samples leave no trace in the statistics.
  idle.stop();
  idle.stop();
  EXPECT_EQ(idle.state().kind, audio::FullDuplexAudioIO::State::Kind::stopped);
  EXPECT_EQ(idle.statistics(), audio::FullDuplexAudioIO::Statistics{});
}

// The full-duplex player driven by hand: each render call is the sound server asking for the
// next block, each collectCompletions the completion side catching up.
class FullDuplexPlaybackTest : public ::testing::Test {
 protected:
  using Stats = audio::FullDuplexPlayback::Statistics;
  // Buffers of 4 samples holding their number, so the order they play in shows.
  static std::vector<float> buffer(float n) { return {n, n, n, n}; }
  // The output is filled with -1 first, so a sample the player fails to write cannot pass for
  // silence. Completions are collected after the render, so statistics read next include the
  // buffers it finished.
  std::vector<float> render(size_t count) {
    std::vector<float> out(count, -1.0f);
    player.render(out.data(), out.size());
    player.collectCompletions();
    return out;
  }
  // Three buffers must wait before playback starts; the tests below count on this number.
  audio::FullDuplexPlayback player{3};
};

TEST_F(FullDuplexPlaybackTest, PlaybackWaitsForThePrebufferThenPlaysInOrder) {
  // start() returns the number of the run, which each enqueue() has to carry.
  const int64_t run = player.start();
  EXPECT_EQ(player.statistics(), Stats{});
  player.enqueue(buffer(1), run);
  player.enqueue(buffer(2), run);
  EXPECT_EQ(render(4), std::vector<float>(4, 0.0f));  // two of three: silence
  // Waiting buffers are not counted as scheduled until the prebuffer is full and all of them are
  // released together.
  EXPECT_EQ(player.statistics().scheduledBuffers, 0);
  player.enqueue(buffer(3), run);
  EXPECT_EQ(player.statistics(), (Stats{3, 0, 0}));  // all three at once
  EXPECT_TRUE(player.isPlaying());
  // Six samples finish buffer 1 and half of buffer 2, so one completion is counted; the later
  // render begins with the two samples left of buffer 2.
  EXPECT_EQ(render(6), (std::vector<float>{1, 1, 1, 1, 2, 2}));
  EXPECT_EQ(player.statistics(), (Stats{3, 1, 0}));
  player.enqueue(buffer(4), run);  // once playing, straight on
  EXPECT_EQ(render(10), (std::vector<float>{2, 2, 3, 3, 3, 3, 4, 4, 4, 4}));
}

TEST_F(FullDuplexPlaybackTest, RunningDryIsAnUnderrunAndRaisesThePrebuffer) {
  const int64_t run = player.start();
  for (float n = 1; n <= 3; ++n) player.enqueue(buffer(n), run);
  // Twelve samples are exactly the three buffers. The underrun counts once the last one is used
  // up, without a render that comes up short.
  EXPECT_EQ(render(12).back(), 3.0f);
  EXPECT_EQ(player.statistics(), (Stats{3, 3, 1}));  // the end of the utterance drains the player
  EXPECT_FALSE(player.isPlaying());
  // Now eight must wait (min(32, max(8, 2 × 3))) before it plays again.
  for (float n = 4; n <= 10; ++n) player.enqueue(buffer(n), run);
  // Buffers 4 to 10 are seven, one short of the raised target. The eighth releases them all, and
  // the scheduled count goes from 3 to 3 + 8 = 11.
  EXPECT_EQ(render(4), std::vector<float>(4, 0.0f));
  EXPECT_EQ(player.statistics().scheduledBuffers, 3);
  player.enqueue(buffer(11), run);
  EXPECT_EQ(player.statistics().scheduledBuffers, 11);
  EXPECT_EQ(render(4), std::vector<float>(4, 4.0f));
  EXPECT_EQ(render(24).back(), 10.0f);
  EXPECT_EQ(render(4), std::vector<float>(4, 11.0f));
  EXPECT_EQ(player.statistics(), (Stats{11, 11, 2}));
  // The raised target follows the configured one only: 12 gives 24, 16 and more give 32.
  for (const auto& [configured, raised] : {std::pair{12, 24}, std::pair{16, 32}, std::pair{32, 32}}) {
    audio::FullDuplexPlayback other(configured);
    const int64_t r = other.start();
    for (int n = 0; n < configured; ++n) other.enqueue(buffer(1), r);
    std::vector<float> drain(4 * static_cast<size_t>(configured));
    other.render(drain.data(), drain.size());
    other.collectCompletions();
    // Fatal, because the raised target checked next exists only after this underrun.
    ASSERT_EQ(other.statistics().underruns, 1);
    // One buffer fewer than the target must not start playback; the next one must.
    for (int n = 0; n + 1 < raised; ++n) other.enqueue(buffer(2), r);
    EXPECT_FALSE(other.isPlaying()) << configured;
    other.enqueue(buffer(2), r);
    EXPECT_TRUE(other.isPlaying()) << configured;
  }
}

TEST_F(FullDuplexPlaybackTest, NothingOfAnotherRunPlaysOrCounts) {
  player.enqueue(buffer(1), 1);  // before any start
  EXPECT_EQ(render(4), std::vector<float>(4, 0.0f));
  const int64_t first = player.start();
  for (float n = 1; n <= 3; ++n) player.enqueue(buffer(n), first);
  // Rendered directly and not through render(), so the completion of the first buffer is still
  // uncollected when stop() comes.
  std::vector<float> half(6);
  player.render(half.data(), half.size());  // one and a half buffers played, not yet counted
  player.stop();
  player.enqueue(buffer(9), first);  // after the stop
  EXPECT_EQ(render(4), std::vector<float>(4, 0.0f));
  const int64_t second = player.start();
  player.enqueue(buffer(7), first);  // queued work of the earlier run
  player.enqueue({}, second);        // nothing
  EXPECT_EQ(render(8), std::vector<float>(8, 0.0f));
  // Neither the late completion of the first run nor its stale buffer may show up in the second
  // run's numbers.
  EXPECT_EQ(player.statistics(), Stats{});
  for (float n = 4; n <= 6; ++n) player.enqueue(buffer(n), second);
  EXPECT_EQ(render(4), std::vector<float>(4, 4.0f));
  EXPECT_EQ(player.statistics(), (Stats{3, 1, 0}));
}

TEST(MicrophoneConversion, BlocksGoThroughOneConverterWithoutReallocating) {
  const auto tone = fixtures::sine(1.0, 48000, 440, 0.5f);
  // One converter serves all blocks, since its filter carries samples over from one block to the
  // next.
  audio::Resampler converter(48000, 16000, audio::ResampleQuality::standard);
  std::vector<float> out, all;
  out.reserve(8192);  // what a capture path reserves before it starts
  const float* room = out.data();
  for (size_t i = 0; i < tone.size(); i += 1024) {
    const size_t n = std::min<size_t>(1024, tone.size() - i);
    ASSERT_TRUE(audio::AudioIO::resampleMicrophoneBuffer(tone.data() + i, n, converter, out));
    // An unchanged address shows that the output kept its reserved storage.
    EXPECT_EQ(out.data(), room);
    all.insert(all.end(), out.begin(), out.end());
  }
  // A second of 48 kHz gives a second of 16 kHz, less what the filter still holds.
  EXPECT_NEAR(static_cast<double>(all.size()), 16000, 800);
  // A sine of amplitude 0.5 has a root mean square of 0.5 / √2, about 0.354; the ends are left out
  // because the filter disturbs them.
  EXPECT_NEAR(fixtures::rms(all, 2000, 14000), 0.5 / std::sqrt(2.0), 0.005);
  // The same rate still goes through a converter; a block whose room passes an unsigned 32-bit
  // count gives none (and is not read).
  audio::Resampler same(16000, 16000, audio::ResampleQuality::standard);
  EXPECT_TRUE(audio::AudioIO::resampleMicrophoneBuffer(tone.data(), 4096, same).has_value());
  audio::Resampler up(16000, 48000, audio::ResampleQuality::standard);
  // 2^31 samples tripled make 6442450944, above the 32-bit limit of 4294967295. The tone has only
  // 48000 samples, so the size must be refused before any is read.
  EXPECT_FALSE(audio::AudioIO::resampleMicrophoneBuffer(tone.data(), size_t(1) << 31, up).has_value());
}

TEST(SystemCaptureHelpers, MixdownsStatusTextsAndExclusions) {
  using audio::SystemAudioTap;
  // Interleaved stereo: (1 + 3) / 2 = 2 and (5 + 7) / 2 = 6; the lone 9 is not a whole frame and
  // is dropped.
  EXPECT_EQ(SystemAudioTap::monoMixdown({1, 3, 5, 7, 9}, 2), (std::vector<float>{2, 6}));
  EXPECT_EQ(SystemAudioTap::monoMixdown({1, 3}, 1), (std::vector<float>{1, 3}));
  EXPECT_EQ(SystemAudioTap::monoMixdown({1}, 2), std::vector<float>{});
  // With one vector per channel, the longest sets the length and missing samples count as zero: (1
  // + 0) / 2 = 0.5.
  EXPECT_EQ(SystemAudioTap::monoMixdown({{1, 1, 1}, {1}}), (std::vector<float>{1, 0.5f, 0.5f}));
  EXPECT_EQ(SystemAudioTap::monoMixdown(std::vector<std::vector<float>>{}), std::vector<float>{});
  // The number is 0x77686174, whose four bytes are the characters w, h, a and t. The codes below
  // have no such printable bytes and appear as plain numbers.
  EXPECT_EQ(SystemAudioTap::describeOSStatus(2003329396), "'what' (2003329396)");
  EXPECT_EQ(SystemAudioTap::describeOSStatus(-50), "-50");
  EXPECT_EQ(SystemAudioTap::describeOSStatus(0), "0");
  SystemAudioTap tap(true, {42, 42});
  // The repeated 42 appears once, and the own process is added because the first argument is true.
  EXPECT_EQ(tap.effectiveExcludedPIDs(), (std::vector<int32_t>{42, static_cast<int32_t>(::getpid())}));
  EXPECT_EQ(SystemAudioTap(false, {}).effectiveExcludedPIDs(), std::vector<int32_t>{});
}

namespace {

// The loading test only checks whether a model was delivered, so what these methods return does
// not matter.
struct FakeVAD : audio::StreamingVADProvider {
  int64_t inputSampleRate() const override { return 16000; }
  int64_t chunkSize() const override { return 512; }
  float processChunk(const std::vector<float>&) override { return 0; }
  void resetState() override {}
};
struct FakeASR : audio::SpeechRecognitionModel {
  int64_t inputSampleRate() const override { return 16000; }
  std::string transcribe(const std::vector<float>&, int64_t, const std::optional<std::string>&) override { return ""; }
};

}  // namespace

TEST(ModelLoading, WeightedProgressGroupsAndFailures) {
  using audio::ModelSpec;
  // Guards the reports, as loaders may call back from different threads.
  std::mutex lock;
  std::vector<std::pair<double, std::string>> reports;
  auto record = [&](double f, const std::string& m) {
    std::lock_guard<std::mutex> hold(lock);
    reports.emplace_back(f, m);
  };
  std::atomic<bool> vadDone{false};
  auto vad = ModelSpec::vad([&](const audio::ModelProgress&) {
    vadDone = true;
    return std::make_shared<FakeVAD>();
  });
  // Waits for the VAD loader to run, so a loader that ran this one first and alone would hang
  // here.
  auto asr = ModelSpec::stt([&](const audio::ModelProgress& progress) {
    while (!vadDone) std::this_thread::yield();
    // vadDone is set before the VAD loader returns; the pause leaves time for its finished share
    // to be counted, which the fractions below rely on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    progress(0.5, "weights");
    progress(0.5, "");
    return std::make_shared<FakeASR>();
  });
  auto failingTTS = ModelSpec::tts([](const audio::ModelProgress&) -> std::shared_ptr<audio::SpeechGenerationModel> {
    throw std::runtime_error("no voice");
  });
  const auto set = audio::ModelLoader::load({vad, asr}, record);
  EXPECT_TRUE(set.vad);
  EXPECT_TRUE(set.stt);
  EXPECT_FALSE(set.tts);
  std::set<std::pair<double, std::string>> seen(reports.begin(), reports.end());
  // VAD weighs 1 and ASR 15. With VAD done and ASR half done, that is (7.5 + 1) / 16 = 0.53125. An
  // empty message leaves just the name, without a colon.
  EXPECT_TRUE(seen.count({(0.5 * 15 + 1) / 16, "ASR: weights"}));
  EXPECT_TRUE(seen.count({(0.5 * 15 + 1) / 16, "ASR"}));
  EXPECT_EQ(reports.back(), std::make_pair(1.0, std::string("Ready")));

  reports.clear();
  // The loaders hold this flag by reference, so it has to be lowered before they run again.
  vadDone = false;
  EXPECT_THROW(audio::ModelLoader::load({vad, asr, failingTTS}, record), std::runtime_error);
  for (const auto& r : reports) EXPECT_NE(r.second, "Ready");
  // TTS adds a weight of 20, making 36 in all. Its start is reported at 16 / 36, that is, once VAD
  // and ASR have both finished.
  EXPECT_TRUE(std::count(reports.begin(), reports.end(), std::make_pair(16.0 / 36, std::string("TTS..."))));
  reports.clear();
  // With nothing to load, not even the final "Ready" is reported.
  EXPECT_FALSE(audio::ModelLoader::load({}, record).vad);
  EXPECT_TRUE(reports.empty());

  EXPECT_EQ(audio::messageRoleFromRaw(3), audio::MessageRole::tool);
  // Raw values outside the known roles give no role instead of a default one.
  EXPECT_FALSE(audio::messageRoleFromRaw(4));
  EXPECT_FALSE(audio::messageRoleFromRaw(-1));
}
