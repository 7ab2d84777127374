/*
 * Checks the loading of whole audio files against WAV files written into a temporary folder for
 * each test. Generated tones and constant levels go through the loader, and the results are
 * compared by length, level or exact error text. The later tests call the resamplers directly and
 * feed the WAV parser files built byte by byte, so that single header fields can be wrong.
 */
#include <gtest/gtest.h>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioModelError.h"
#include "tests/AudioCommon/MediaFixtures.h"

using audio::AudioChannelSelection;
using audio::AudioFileLoader;
using audio::AudioModelError;
using audio::ResampleQuality;

namespace {

// Turns a call that does not throw into "(no error)", so a missing error shows up as a readable
// text mismatch. Exceptions of other types pass through and fail the test.
std::string loadErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const AudioModelError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(AudioFileLoader, MixesStereoAndResamplesToTheExactLength) {
  fixtures::TempDir dir;
  const auto left = fixtures::sine(1.0, 48000, 200, 0.6f), right = fixtures::sine(1.0, 48000, 200, 0.2f);
  fixtures::writeWav16(dir / "s.wav", {left, right}, 48000);
  for (auto quality : {ResampleQuality::standard, ResampleQuality::mastering}) {
    const auto mono = AudioFileLoader::load(dir / "s.wav", 16000, quality, AudioChannelSelection::mixAll());
    EXPECT_EQ(mono.size(), 16000u);
    // The level is taken from the middle of the second, away from the ends where the resampling
    // filter runs past the signal.
    EXPECT_NEAR(fixtures::rms(mono, 1000, 15000), 0.4 / std::sqrt(2.0), 0.005);
  }
}

TEST(AudioFileLoader, SelectsChannelsByTheResolutionRule) {
  fixtures::TempDir dir;
  std::vector<float> a(800, 0.5f), b(800, -0.25f);
  fixtures::writeWav16(dir / "s.wav", {a, b}, 8000);
  fixtures::writeWav16(dir / "m.wav", {a}, 8000);
  // The target rate equals the rate of both files, so sample 10 shows the channel choice alone,
  // within 16-bit rounding.
  auto load = [&](const std::string& file, const AudioChannelSelection& sel) {
    return AudioFileLoader::load(dir / file, 8000, ResampleQuality::standard, sel);
  };
  // A repeated channel counts once: (-0.25 + 0.5) / 2 = 0.125. Counting channel 1 twice would give
  // 0.
  EXPECT_NEAR(load("s.wav", AudioChannelSelection::select({1, 1, 0}))[10], 0.125, 1e-4);
  EXPECT_NEAR(load("s.wav", AudioChannelSelection::select({1}))[10], -0.25, 1e-4);
  EXPECT_NEAR(load("s.wav", AudioChannelSelection::first())[10], 0.5, 1e-4);
  EXPECT_NEAR(load("m.wav", AudioChannelSelection::first())[10], 0.5, 1e-4);
  EXPECT_EQ(load("m.wav", AudioChannelSelection::mixAll()).size(), 800u);  // same rate: untouched
  EXPECT_EQ(loadErrorText([&] { load("s.wav", AudioChannelSelection::select({2})); }),
            "Invalid audio channel selection [2]; file has 2 channel(s)");
  // One bad index refuses the whole selection, and the message lists it in full, including the
  // valid 0.
  EXPECT_EQ(loadErrorText([&] {
              load("s.wav", AudioChannelSelection::select({0, 5}));
            }),
            "Invalid audio channel selection [0, 5]; file has 2 channel(s)");
  // An empty selection is an error and does not fall back to mixing all channels.
  EXPECT_EQ(loadErrorText([&] { load("s.wav", AudioChannelSelection::select({})); }),
            "Invalid audio channel selection []; file has 2 channel(s)");
}

// The cap counts output samples, not source frames: 20000 at 16 kHz is 1.25 s of the 3 s file.
// Stopping early must not change the samples before the cut.
TEST(AudioFileLoader, CappedLoadIsThePrefixOfTheWholeLoad) {
  fixtures::TempDir dir;
  fixtures::writeWav16(dir / "s.wav", {fixtures::sine(3.0, 44100, 330, 0.5f)}, 44100);
  const auto whole =
      AudioFileLoader::load(dir / "s.wav", 16000, ResampleQuality::standard, AudioChannelSelection::mixAll());
  const auto capped =
      AudioFileLoader::load(dir / "s.wav", 16000, ResampleQuality::standard, AudioChannelSelection::mixAll(), 20000);
  ASSERT_EQ(capped.size(), 20000u);
  // The stride reaches sample 19982, just before the cut, where a missing filter tail would show.
  for (size_t i = 0; i < capped.size(); i += 97) ASSERT_NEAR(capped[i], whole[i], 1e-5) << i;
  // A cap of 0 means no samples, not "no limit".
  EXPECT_EQ(
      AudioFileLoader::load(dir / "s.wav", 16000, ResampleQuality::standard, AudioChannelSelection::mixAll(), 0).size(),
      0u);
}

TEST(AudioFileLoader, LoadStereoCopiesAMonoChannel) {
  fixtures::TempDir dir;
  fixtures::writeWav16(dir / "m.wav", {fixtures::sine(0.5, 16000)}, 16000);
  const auto pair = AudioFileLoader::loadStereo(dir / "m.wav", 24000, ResampleQuality::standard);
  ASSERT_EQ(pair.size(), 2u);
  // Half a second at 24 kHz is 12000 samples.
  EXPECT_EQ(pair[0].size(), 12000u);
  EXPECT_EQ(pair[0], pair[1]);
}

TEST(AudioFileLoader, ResamplersKeepTheirLengthContract) {
  const auto x = fixtures::sine(1.0, 24000);
  // Equal rates give the input back exactly, hence the comparison without a tolerance.
  EXPECT_EQ(AudioFileLoader::resample(x, 16000, 16000, ResampleQuality::standard), x);
  EXPECT_TRUE(AudioFileLoader::resample({}, 24000, 16000, ResampleQuality::standard).empty());
  EXPECT_EQ(AudioFileLoader::resample(x, 24000, 16000, ResampleQuality::standard).size(), 16000u);
  // The exact quotient is 2759.006, so rounding up would give 2760 and fail.
  EXPECT_EQ(AudioFileLoader::resample(std::vector<float>(1001, 0.1f), 16000, 44100, ResampleQuality::mastering).size(),
            2759u);  // round(1001 * 44100 / 16000)
  const std::vector<std::vector<float>> uneven{std::vector<float>(10, 0.1f), std::vector<float>(12, 0.1f)};
  // Channels of unequal length come back unconverted, although the rates differ.
  EXPECT_EQ(AudioFileLoader::resampleStereo(uneven, 24000, 16000, ResampleQuality::standard), uneven);
  // More than two channels are accepted: each of the three goes from 2400 to 2400 * 16000 / 24000
  // = 1600 samples.
  const std::vector<std::vector<float>> three(3, std::vector<float>(2400, 0.2f));
  const auto converted = AudioFileLoader::resampleStereo(three, 24000, 16000, ResampleQuality::standard);
  ASSERT_EQ(converted.size(), 3u);
  for (const auto& c : converted) EXPECT_EQ(c.size(), 1600u);
  EXPECT_TRUE(AudioFileLoader::resampleStereo({}, 1, 2, ResampleQuality::standard).empty());
}

namespace {

// A 16-bit mono WAV with the given data bytes and, optionally, an extra chunk before "data".
std::vector<unsigned char> wavBytes(uint16_t format, uint16_t bits, const std::vector<unsigned char>& data,
                                    const std::vector<unsigned char>& extraChunk = {}, uint32_t claimedSize = 0) {
  std::vector<unsigned char> b;
  // Writes the low byte first, as WAV requires: 16000 in two bytes becomes 0x80, 0x3E.
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
  };
  // Byte by byte: GCC 12 at -O1 takes the range insert of a literal for an overflow.
  auto text = [&](const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(t[i]));
  };
  text("RIFF");
  // The RIFF size stays 0; the cases that load show that the loader does not depend on it.
  put(0, 4);
  text("WAVE");
  text("fmt ");
  put(16, 4);
  put(format, 2);
  // Channel count, rate, byte rate and block size stay those of 16-bit mono at 8 kHz, even when a
  // case changes the format or the bit depth.
  put(1, 2);
  put(8000, 4);
  put(16000, 4);
  put(2, 2);
  put(bits, 2);
  b.insert(b.end(), extraChunk.begin(), extraChunk.end());
  text("data");
  // A claimed size of 0 stands for the real one; another value lets the header promise more data
  // than follows.
  put(claimedSize ? claimedSize : static_cast<uint32_t>(data.size()), 4);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace

TEST(AudioFileLoader, LoadWavReadsAndRefusesByTheFormatRules) {
  fixtures::TempDir dir;
  // Little-endian 0x4000 is 16384, and 16384 / 32768 = 0.5; 0xC000 is -16384. The fifth byte is
  // half a sample and must be dropped.
  const std::vector<unsigned char> data{0x00, 0x40, 0x00, 0xC0, 0xFF};  // 0.5, -0.5, and a stray byte
  // Three bytes of content would normally be followed by a pad byte. Here "data" follows at once,
  // so a parser that blindly skipped a pad would miss it.
  const std::vector<unsigned char> oddChunk{'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c'};
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* error;  // nullptr: loads as [0.5, -0.5]
  } cases[] = {
      {"plain", wavBytes(1, 16, data), nullptr},
      {"odd chunk without pad", wavBytes(1, 16, data, oddChunk), nullptr},
      {"44 bytes", wavBytes(1, 16, {}), "Invalid WAV file format"},
      {"data overlong", wavBytes(1, 16, data, {}, 100), "Invalid WAV file format"},
      {"24-bit", wavBytes(1, 24, data), "Unsupported audio format: Not 16-bit"},
      {"float", wavBytes(3, 32, data), "Unsupported audio format: Not PCM format"},
      {"extensible", wavBytes(0xFFFE, 16, data), "Unsupported audio format: Not PCM format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::writeBytes(dir / "x.wav", c.bytes);
    if (c.error) {
      EXPECT_EQ(loadErrorText([&] { AudioFileLoader::loadWAV(dir / "x.wav", AudioChannelSelection::mixAll()); }),
                c.error);
    } else {
      const auto [samples, rate] = AudioFileLoader::loadWAV(dir / "x.wav", AudioChannelSelection::mixAll());
      EXPECT_EQ(rate, 8000);
      EXPECT_EQ(samples, (std::vector<float>{0.5f, -0.5f}));
    }
  }
  auto bad = wavBytes(1, 16, data);
  bad[0] = 'X';
  fixtures::writeBytes(dir / "x.wav", bad);
  EXPECT_EQ(loadErrorText([&] { AudioFileLoader::loadWAV(dir / "x.wav", AudioChannelSelection::mixAll()); }),
            "Invalid WAV file format");
  // A file that cannot be opened raises a system error instead of an AudioModelError, so
  // loadErrorText would not catch it.
  EXPECT_THROW(AudioFileLoader::loadWAV(dir / "missing.wav", AudioChannelSelection::mixAll()), std::system_error);
}
