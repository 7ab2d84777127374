/*
 * Checks the engine's sample and text arithmetic on small inputs whose results can be worked out
 * by hand: cutting long audio into windows, trimming silence, scoring a transcript, resampling,
 * levelling and decoding PCM. The functions are called independently of one another and share no
 * state. Expected sizes are sample counts, so each depends on the rate passed beside it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sv-audio/Engine/Base64.h"
#include "sv-audio/Engine/Media.h"
#include "sv-audio/Engine/TakeChecks.h"
#include "sv-audio/Engine/Windows.h"

namespace svaudio {

// A window is a pair of sample indices, the second one exclusive. At 16000 Hz, 30 s is 480000
// samples, and input of exactly that length still stays whole.
TEST(Windows, OneWindowUpToTheLengthThenCutsAtTheQuietestFrame) {
  EXPECT_EQ(windows(std::vector<float>(480000, 0.5f), 16000, 30), (std::vector<Window>{{0, 480000}}));
  EXPECT_EQ(windows(std::vector<float>(10, 0.5f), 16000, 30), (std::vector<Window>{{0, 10}}));

  // 45 s of loud signal with one quiet 100 ms frame starting at 28.0 s.
  std::vector<float> x(720000, 0.5f);
  // The frame is 1600 samples long, and the cut falls in its middle: 448000 + 800 = 448800. The
  // 271200 samples that remain fit in one window.
  for (size_t i = 448000; i < 449600; ++i) x[i] = 0.0f;
  const auto w = windows(x, 16000, 30);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], (Window{0, 448800}));
  EXPECT_EQ(w[1], (Window{448800, 720000}));

  // Equal energies everywhere: the earliest frame (27.0 s) wins.
  const auto flat = windows(std::vector<float>(720000, 0.5f), 16000, 30);
  EXPECT_EQ(flat[0], (Window{0, 432800}));

  // Long input: windows cover it without gaps, each but the last 27.05 to 29.95 s.
  const auto many = windows(std::vector<float>(16000 * 200, 0.1f), 16000, 30);
  // The bounds are the middles of the first and last frames that can be chosen: 432000 + 800 =
  // 432800, and 478400 + 800 = 479200. The final window is exempt because it takes whatever is
  // left.
  for (size_t i = 0; i < many.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(many[i].first, many[i - 1].second);
    }
    if (i + 1 < many.size()) {
      EXPECT_GE(many[i].second - many[i].first, 432800u);
      EXPECT_LE(many[i].second - many[i].first, 479200u);
    }
  }
  EXPECT_EQ(many.back().second, 16000u * 200);
}

TEST(TrimSilence, KeepsTheLoudPartAndTwentyMillisecondMargins) {
  std::vector<float> x(24000, 0.0f);
  for (size_t i = 4800; i < 9600; ++i) x[i] = 0.5f;
  const auto t = trimSilence(x, 24000);
  // At 24000 Hz a 20 ms margin is 480 samples, so the result starts at 4800 - 480 = 4320 and index
  // 480 is the first loud sample.
  EXPECT_EQ(t.size(), 4800u + 2 * 480);
  EXPECT_EQ(t[480], 0.5f);
  // Silence everywhere shrinks to the last frame and the margin before it.
  EXPECT_EQ(trimSilence(std::vector<float>(24000, 0.0f), 24000).size(), 240u + 480);
  // 100 samples are less than one 240-sample frame, so the input comes back unchanged.
  EXPECT_EQ(trimSilence(std::vector<float>(100, 0.0f), 24000).size(), 100u);
  EXPECT_TRUE(trimSilence({}, 24000).empty());
  // A loud sample in the very first frame keeps the start.
  std::vector<float> y(2400, 0.0f);
  // Nothing precedes the first frame, so only the margin after it is added: 240 + 480 samples
  // remain.
  y[0] = 0.2f;
  EXPECT_EQ(trimSilence(y, 24000).size(), 240u + 480);
}

TEST(CharError, CountsEditsOverLettersAndDigits) {
  struct Case {
    const char* expected;
    const char* heard;
    // Edits divided by the number of letters and digits expected, capped at 1. For "ab" heard as
    // "abcdefgh", six insertions over two letters would give 3. In "Straße 12" the ß turns into
    // "ss" by one substitution and one insertion, hence 2 of 8. Expected text without letters or
    // digits scores 0 whatever was heard.
    double err;
  } cases[] = {
      {"hello", "hellp", 0.2},
      {"cat", "cap", 1.0 / 3},
      {"Hello, World!", "hello world", 0.0},
      {"?!...", "anything", 0.0},
      {"words", "?!", 1.0},
      {"ab", "abcdefgh", 1.0},
      {"Straße 12", "strasse12", 2.0 / 8},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", 0.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(charError(c.expected, c.heard), c.err, 1e-9) << c.expected;
}

TEST(LinearResample, MatchesTheInterpolationTable) {
  // The step is 24000 / 16000 = 1.5, so the outputs lie at positions 0 and 1.5, the second halfway
  // between 2 and 4. The output length is rounded down, which is why a single sample at this ratio
  // gives an empty result.
  EXPECT_EQ(resample({1.0f, 2.0f, 4.0f}, 24000, 16000), (std::vector<float>{1.0f, 3.0f}));
  EXPECT_EQ(resample({0.5f}, 16000, 24000), (std::vector<float>{0.5f}));
  EXPECT_EQ(resample({0.5f, 1.0f}, 16000, 16000), (std::vector<float>{0.5f, 1.0f}));
  EXPECT_TRUE(resample({0.5f}, 24000, 16000).empty());
  EXPECT_EQ(resample(std::vector<float>(24000, 0.1f), 24000, 16000).size(), 16000u);
}

TEST(EvenLevel, ScalesToTheTargetUnderThePeakLimit) {
  // Silence has an RMS of 0, from which no gain can be computed, so it must come back as it was.
  EXPECT_EQ(evenLevel(std::vector<float>(100, 0.0f), 0.1f), std::vector<float>(100, 0.0f));
  EXPECT_TRUE(evenLevel({}, 0.1f).empty());
  // RMS 0.05, peak 0.2: doubled.
  std::vector<float> a(64, 0.0f);
  for (size_t i = 0; i < 4; ++i) a[i * 16] = 0.2f;  // rms = 0.2 * sqrt(4/64) = 0.05
  auto up = evenLevel(a, 0.1f);
  EXPECT_NEAR(up[0], 0.4f, 1e-6);
  // RMS 0.05, peak 0.9: held to a peak of 0.97.
  std::vector<float> b(400, 0.0f);
  b[0] = 0.9f;
  // Solves for three equal samples that bring the RMS to 0.05: the squares must sum to 0.0025 *
  // 400 = 1, the peak supplies 0.81, and the rest share 0.19. Each is about 0.25, so 0.9 stays the
  // peak.
  const float rest = std::sqrt((0.05f * 0.05f * 400 - 0.81f) / 3);
  for (size_t i = 1; i < 4; ++i) b[i * 16] = rest;
  auto held = evenLevel(b, 0.1f);
  // The gain of 2 that the target asks for would lift 0.9 to 1.8, so the peak limit decides
  // instead.
  EXPECT_NEAR(held[0], 0.97f, 1e-6);
}

TEST(Base64Pcm, StrictDecodingAndSampleScaling) {
  struct Case {
    // Text must come in whole groups of four with padding only at the very end; white space and
    // the URL-safe alphabet are refused. "AAAAAA==" is two groups less two padding characters, so
    // 4 bytes.
    const char* text;
    bool valid;
    size_t bytes;
  } cases[] = {
      {"", true, 0},          {"AAAA", true, 3},         {"AAA=", true, 2},  {"AA==", true, 1},   {"AAAAAA==", true, 4},
      {"AAA", false, 0},      {"AA=A", false, 0},        {"A===", false, 0}, {"AA== ", false, 0}, {"AA\nAA", false, 0},
      {"AA==AAAA", false, 0}, {"not base64!", false, 0}, {"-_-_", false, 0},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeBase64(c.text);
    EXPECT_EQ(decoded.has_value(), c.valid) << c.text;
    if (decoded) {
      EXPECT_EQ(decoded->size(), c.bytes) << c.text;
    }
  }
  // Samples are little-endian and divided by 32768: bytes 00 40 are 0x4000 = 16384, giving 0.5.
  // The odd byte at the end is dropped.
  EXPECT_EQ(pcm16ToFloat({0x00, 0x40, 0x00, 0x80, 0xFF, 0x7F, 0x12}),
            (std::vector<float>{0.5f, -1.0f, 32767.0f / 32768.0f}));
}

TEST(Windows, ShortWindowsStillCoverTheInputInOrder) {
  const auto w = windows(std::vector<float>(16000 * 10, 0.2f), 16000, 2.0);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.front().first, 0u);
  EXPECT_EQ(w.back().second, 160000u);
  for (size_t i = 0; i < w.size(); ++i) {
    // An empty window would mean that the cutting made no progress, so the comparison is strict.
    EXPECT_LT(w[i].first, w[i].second);
    if (i > 0) {
      EXPECT_EQ(w[i].first, w[i - 1].second);
    }
  }
}

}  // namespace svaudio
