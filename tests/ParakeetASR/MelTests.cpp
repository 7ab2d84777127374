// The log-mel front end against a direct float64 computation, and its edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "AudioCommon/AudioModelError.h"
#include "ParakeetASR/MelPreprocessor.h"

using parakeet::MelPreprocessor;
using parakeet::ParakeetConfig;

namespace {

// A sine of amplitude 0.4 with noise of deviation 0.05. A seed repeats its samples within one
// standard library, but normal_distribution may draw differently in another.
std::vector<float> tone(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0, 0.05f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = 0.4f * std::sin(0.07f * static_cast<float>(i)) + noise(gen);
  return x;
}

// Rows [mels][frames] of the log-mel matrix before normalisation, by the plain DFT.
std::vector<std::vector<double>> directLogMel(const std::vector<float>& x, const MelPreprocessor& mel) {
  const ParakeetConfig& c = mel.config();
  // A frame is centred on each multiple of the hop, sample 0 included, hence the + 1: 40077
  // samples at a hop of 160 give 251 frames.
  const int64_t n = static_cast<int64_t>(x.size()), frames = n / c.hopLength + 1;
  std::vector<double> y(x.size());
  // The first sample has no predecessor and passes through the pre-emphasis unfiltered. The write
  // needs a non-empty x.
  y[0] = x[0];
  for (int64_t i = 1; i < n; ++i) y[i] = x[i] - static_cast<double>(c.preEmphasis) * x[i - 1];
  std::vector<std::vector<double>> out(static_cast<size_t>(c.numMelBins),
                                       std::vector<double>(static_cast<size_t>(frames)));
  for (int64_t t = 0; t < frames; ++t) {
    std::vector<double> frame(512, 0.0);
    for (int64_t i = 0; i < c.winLength; ++i) {
      // Frame t is centred on sample t * hopLength: 256 is half the transform, and 56 is the
      // margin that centres a 400-sample window in 512. At t = 0, i = 0 the source is -200, so
      // samples outside the signal count as zero.
      const int64_t src = t * c.hopLength + 56 + i - 256;
      // A symmetric Hann window: dividing by winLength - 1 makes both end points zero, where the
      // periodic form would divide by winLength.
      const double w = 0.5 * (1 - std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(c.winLength - 1)));
      frame[static_cast<size_t>(56 + i)] = src >= 0 && src < n ? y[src] * w : 0.0;
    }
    // The factors repeat every 512 steps, so one table of 512 indexed by (k * i) % 512 serves
    // every bin and is built only once.
    static const auto twiddles = [] {
      std::vector<std::complex<double>> t(512);
      for (int i = 0; i < 512; ++i) t[i] = std::polar(1.0, -2 * M_PI * i / 512.0);
      return t;
    }();
    // A real signal of 512 samples has 512 / 2 + 1 = 257 distinct bins. The others mirror them.
    std::vector<double> power(257);
    for (int k = 0; k < 257; ++k) {
      std::complex<double> s;
      for (int i = 0; i < 512; ++i) s += frame[i] * twiddles[(k * i) % 512];
      power[k] = std::norm(s);
    }
    for (int64_t m = 0; m < c.numMelBins; ++m) {
      double s = 0;
      for (int k = 0; k < 257; ++k) s += mel.melFilterbank()[m * 257 + k] * power[k];
      // The guard is added before the logarithm, so a band without energy gives log(guard) and not
      // minus infinity.
      out[m][t] = std::log(s + mel.logGuard());
    }
  }
  return out;
}

}  // namespace

TEST(ParakeetMel, MatchesADirectComputationNormalisedInChunks) {
  const MelPreprocessor mel(ParakeetConfig::defaults(), MelPreprocessor::Calibration::fine);
  const auto x = tone(250 * 160 + 77, 4);
  // Normalising in windows of 100 splits the 250 valid frames into chunks of 100, 100 and 50.
  const auto f = mel.extract(x, 100);
  ASSERT_EQ(f.melLength, 250);
  ASSERT_EQ(f.mel->shape(), (std::vector<int64_t>{1, 128, 251}));
  auto rows = directLogMel(x, mel);
  double worst = 0;
  for (size_t m = 0; m < rows.size(); ++m) {
    for (int64_t start : {0, 100, 200}) {
      const int64_t L = std::min<int64_t>(100, 250 - start);
      double mean = 0, sq = 0;
      for (int64_t t = start; t < start + L; ++t) mean += rows[m][t];
      mean /= static_cast<double>(L);
      for (int64_t t = start; t < start + L; ++t) sq += (rows[m][t] - mean) * (rows[m][t] - mean);
      // Sample deviation, with L - 1 in the divisor, and the 1e-5 added outside the root. Moving
      // it under the root would change the scale.
      const double scale = 1 / (std::sqrt(sq / static_cast<double>(L - 1)) + 1e-5);
      // A row is 251 values long because the array also holds the trailing frame, so the stride is
      // 251 although only 250 frames are normalised.
      for (int64_t t = start; t < start + L; ++t)
        worst =
            std::max(worst, std::abs(f.mel->floatAt(static_cast<int64_t>(m) * 251 + t) - (rows[m][t] - mean) * scale));
    }
    EXPECT_EQ(f.mel->floatAt(static_cast<int64_t>(m) * 251 + 250), 0.0f);  // the trailing frame
  }
  EXPECT_LT(worst, 1e-2);  // half-precision output of values of unit scale
}

TEST(ParakeetMel, ShortSilentAndEdgeInputs) {
  const MelPreprocessor mel(ParakeetConfig::defaults(), MelPreprocessor::Calibration::fine);
  struct Case {
    std::vector<float> samples;
    int64_t frames, melLength;
  } cases[] = {
      {tone(100, 1), 1, 0},                         // shorter than one hop
      {tone(160, 1), 2, 1},                         // one valid frame: a chunk of one becomes 0
      {std::vector<float>(16000, 0.0f), 101, 100},  // silence: equal values, never divided by 1e-5
  };
  for (const auto& c : cases) {
    const auto f = mel.extract(c.samples);
    EXPECT_EQ(f.mel->shape()[2], c.frames);
    EXPECT_EQ(f.melLength, c.melLength);
    // All three inputs must come out as zeros throughout. ASSERT stops at the first other value
    // and prints its index.
    for (int64_t i = 0; i < f.mel->count(); ++i) ASSERT_EQ(f.mel->floatAt(i), 0.0f) << i;
  }
  try {
    mel.extract({});
    // Reached only when extract() returns without throwing. FAIL leaves the test function, so the
    // second error check is then skipped.
    FAIL();
  } catch (const audio::AudioModelError& e) {
    EXPECT_STREQ(e.what(), "Inference failed during mel extraction: Audio is empty");
  }
  try {
    mel.extract(tone(1000, 1), 0);
    FAIL();
  } catch (const audio::AudioModelError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid configuration for 'Parakeet': Normalization window must contain at least one frame");
  }
}

TEST(ParakeetMel, SlicesCopyFramesAndShareTheWholeArray) {
  const MelPreprocessor mel(ParakeetConfig::defaults(), MelPreprocessor::Calibration::coarse);
  const auto f = mel.extract(tone(4000, 1));
  // This compares shared pointers, not contents: asking for the full range hands back the same
  // array, so a write through either would show in both.
  EXPECT_EQ(MelPreprocessor::slice(f.mel, 0, f.mel->shape()[2]), f.mel);
  const auto part = MelPreprocessor::slice(f.mel, 3, 5);
  EXPECT_EQ(part->shape(), (std::vector<int64_t>{1, 128, 5}));
  // Index 5 + 2 is mel row 1, column 2 of the slice. In the source that is row 1, column 3 + 2 =
  // 5, which checks both the start offset and the change of row stride.
  EXPECT_EQ(part->floatAt(5 + 2), f.mel->floatAt(f.mel->shape()[2] + 5));
}
