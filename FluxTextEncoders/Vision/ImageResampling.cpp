/*
 * Resizes 8-bit RGB images in two one-dimensional passes. bicubic asks tapsFor for the weights of
 * each output column and row, filters across into a float buffer, then filters that buffer down
 * into the result. Rounding to bytes waits until the second pass, so the first adds no rounding to
 * whole levels. readFile passes the path on to the platform's decoder.
 */
#include "FluxTextEncoders/Vision/ImageResampling.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Platform/Image/ImageDecoder.h"

namespace fluxtext {

namespace {

// The weight is 1 at distance 0 and 0 at distances 1 and 2, so the pieces join without a jump.
// Between 1 and 2 it is negative, for example −0.0625 at 1.5, which is why filtered values can
// leave the byte range.
double cubic(double x) {
  constexpr double a = -0.5;
  x = std::abs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// For each output index the first source index and the normalised weights of the taps.
struct Taps {
  std::vector<int> first;
  std::vector<std::vector<float>> weights;
};

Taps tapsFor(int in, int out) {
  const double scale = double(in) / double(out);
  // Stretch stays at 1 when enlarging. Reducing 4 pixels to 2 gives scale 2 and support 4, so
  // output 0, centred at 1.0, draws on all four sources.
  const double stretch = std::max(1.0, scale);
  const double support = 2.0 * stretch;
  Taps taps;
  taps.first.resize(size_t(out));
  taps.weights.resize(size_t(out));
  for (int o = 0; o < out; ++o) {
    // Pixel centres lie at half positions; the 0.5 here and in the weight's distance keeps the
    // image from shifting.
    const double centre = (o + 0.5) * scale;
    const int lo = std::max(0, int(std::floor(centre - support)));
    const int hi = std::min(in, int(std::ceil(centre + support)));
    std::vector<float> w;
    double total = 0.0;
    for (int i = lo; i < hi; ++i) {
      const double v = cubic((i + 0.5 - centre) / stretch);
      w.push_back(float(v));
      total += v;
    }
    // Windows are cut off at the image edges and sampled weights need not sum to 1. Dividing by
    // the total keeps a flat colour flat, borders included.
    for (auto& v : w) v = float(v / total);
    taps.first[size_t(o)] = lo;
    taps.weights[size_t(o)] = std::move(w);
  }
  return taps;
}

}  // namespace

platform::RgbImage ImageResampling::bicubic(const platform::RgbImage& source, int width, int height) {
  // An equal size returns the pixels unfiltered.
  if (source.width == width && source.height == height) return source;
  const Taps across = tapsFor(source.width, width), down = tapsFor(source.height, height);
  // Horizontal pass into floats, then the vertical pass rounds to bytes.
  std::vector<float> rows(size_t(source.height) * size_t(width) * 3);
  for (int y = 0; y < source.height; ++y) {
    const uint8_t* in = source.pixels.data() + size_t(y) * size_t(source.width) * 3;
    float* out = rows.data() + size_t(y) * size_t(width) * 3;
    for (int x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      const auto& w = across.weights[size_t(x)];
      const uint8_t* p = in + size_t(across.first[size_t(x)]) * 3;
      for (size_t t = 0; t < w.size(); ++t)
        for (int c = 0; c < 3; ++c) acc[c] += w[t] * float(p[t * 3 + size_t(c)]);
      std::copy(acc, acc + 3, out + size_t(x) * 3);
    }
  }
  platform::RgbImage result(width, height);
  std::vector<float> acc(size_t(width) * 3);
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const auto& w = down.weights[size_t(y)];
    for (size_t t = 0; t < w.size(); ++t) {
      const float* row = rows.data() + size_t(down.first[size_t(y)] + int(t)) * size_t(width) * 3;
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += w[t] * row[i];
    }
    uint8_t* out = result.pixels.data() + size_t(y) * size_t(width) * 3;
    // The negative weights can push a sum below 0 or above 255 beside sharp edges; without the
    // clamp the cast to a byte would wrap around.
    for (size_t i = 0; i < acc.size(); ++i) out[i] = uint8_t(std::clamp(std::lround(acc[i]), 0L, 255L));
  }
  return result;
}

std::optional<platform::RgbImage> ImageResampling::readFile(const std::string& path) {
  return platform::ImageDecoder::read(path);
}

}  // namespace fluxtext
