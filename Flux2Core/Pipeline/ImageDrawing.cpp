/*
 * Resamples 8-bit images into a rectangle of a canvas, changing the canvas in place. The draw
 * overloads check validity and bring the source to the canvas's channel count; the shared core
 * then finds the covered canvas pixels, builds filter weights for each axis, and filters rows
 * first and columns second through a float buffer. The resized overloads draw over the whole of a
 * new canvas. Nothing is kept between calls.
 */
#include "Flux2Core/Pipeline/ImageDrawing.h"

#include <algorithm>
#include <cmath>

namespace flux2 {

namespace {

// Source taps of one canvas coordinate along one axis: indices and normalised weights.
struct Taps {
  // May lie outside the source, even below zero; the index is clamped when a pixel is read.
  int first = 0;
  std::vector<float> weights;
};

// For canvas pixels [begin, end) on an axis where the source's `sourceLength` pixels span
// [origin, origin + length) of the canvas.
std::vector<Taps> axisTaps(int begin, int end, double origin, double length, int sourceLength) {
  std::vector<Taps> taps;
  const double scale = double(sourceLength) / length;  // source pixels per canvas pixel
  // Enlarging keeps a radius of 1, which is plain linear interpolation; shrinking widens the tent
  // to the reduction factor.
  const double radius = std::max(1.0, scale);
  for (int d = begin; d < end; ++d) {
    const double centre = (d + 0.5 - origin) * scale - 0.5;
    // The bounds leave out taps exactly one radius away, whose weight is zero. Shrinking 4 pixels
    // to 2, canvas pixel 0 has centre 0.5 and radius 2, so the taps run from −1 to 2 with weights
    // 0.25, 0.75, 0.75, 0.25, which normalise to 0.125, 0.375, 0.375, 0.125.
    const int lo = int(std::floor(centre - radius)) + 1;
    const int hi = int(std::ceil(centre + radius)) - 1;
    Taps t;
    t.first = lo;
    double total = 0;
    for (int s = lo; s <= hi; ++s) {
      const double w = std::max(0.0, 1.0 - std::abs(s - centre) / radius);
      t.weights.push_back(float(w));
      total += w;
    }
    // Falls back to the nearest pixel if no tap has weight, which also avoids dividing by zero
    // below.
    if (total <= 0) {
      t.first = int(std::lround(centre));
      t.weights.assign(1, 1.0f);
      total = 1;
    }
    for (float& w : t.weights) w = float(w / total);
    taps.push_back(std::move(t));
  }
  return taps;
}

// Repeats the edge pixels beyond the border. It needs n of at least 1, which the early return in
// drawChannels ensures.
int clampIndex(int i, int n) { return std::clamp(i, 0, n - 1); }

// Canvas pixels whose centres lie in [origin, origin + length), clipped to the canvas.
std::pair<int, int> covered(double origin, double length, int canvasLength) {
  // Pixel i has its centre at i + 0.5, hence the half. Origin 1.5 and length 2 give pixels 1 and
  // 2; pixel 3, centred on the far edge 3.5, is left to a neighbouring rectangle, so adjoining
  // rectangles do not both draw it.
  const int begin = std::max(0, int(std::ceil(origin - 0.5)));
  const int end = std::min(canvasLength, int(std::ceil(origin + length - 0.5)));
  return {begin, std::max(begin, end)};
}

// Both buffers hold tightly packed rows, and channels may be at most 4, the size of the
// accumulator. All source rows are filtered horizontally, then each canvas row is a weighted sum
// of those results.
void drawChannels(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh, int channels,
                  const PixelRect& target) {
  if (sw <= 0 || sh <= 0 || target.width <= 0 || target.height <= 0) return;
  const auto [x0, x1] = covered(target.x, target.width, dw);
  const auto [y0, y1] = covered(target.y, target.height, dh);
  if (x0 >= x1 || y0 >= y1) return;
  const auto columns = axisTaps(x0, x1, target.x, target.width, sw);
  const auto rows = axisTaps(y0, y1, target.y, target.height, sh);
  // Straight alpha is filtered premultiplied, so transparent pixels lend no colour.
  const bool alpha = channels == 4;
  std::vector<float> line(size_t(x1 - x0) * channels);
  std::vector<float> horizontal(size_t(sh) * (x1 - x0) * channels, 0.0f);
  for (int sy = 0; sy < sh; ++sy) {
    const uint8_t* row = src + size_t(sy) * sw * channels;
    for (int i = 0; i < x1 - x0; ++i) {
      const Taps& t = columns[i];
      float acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const uint8_t* p = row + size_t(clampIndex(t.first + int(k), sw)) * channels;
        const float a = alpha ? p[3] / 255.0f : 1.0f;
        for (int c = 0; c < channels; ++c) acc[c] += t.weights[k] * (alpha && c < 3 ? p[c] * a : p[c]);
      }
      for (int c = 0; c < channels; ++c) horizontal[(size_t(sy) * (x1 - x0) + i) * channels + c] = acc[c];
    }
  }
  for (int j = 0; j < y1 - y0; ++j) {
    const Taps& t = rows[j];
    std::fill(line.begin(), line.end(), 0.0f);
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const float* h = horizontal.data() + size_t(clampIndex(t.first + int(k), sh)) * (x1 - x0) * channels;
      for (size_t e = 0; e < line.size(); ++e) line[e] += t.weights[k] * h[e];
    }
    uint8_t* out = dst + (size_t(y0 + j) * dw + x0) * channels;
    for (int i = 0; i < x1 - x0; ++i) {
      float* px = line.data() + size_t(i) * channels;
      // Undoes the premultiplication. Half opaque red and half transparent green give red 127.5
      // and alpha 127.5; dividing by 0.5 restores red 255 with no green. At alpha 0 there is
      // nothing to divide by and the colour stays 0.
      if (alpha && px[3] > 0) {
        const float a = px[3] / 255.0f;
        for (int c = 0; c < 3; ++c) px[c] /= a;
      }
      for (int c = 0; c < channels; ++c)
        out[size_t(i) * channels + c] = uint8_t(std::clamp(std::lround(px[c]), 0L, 255L));
    }
  }
}

}  // namespace

// An invalid source or canvas is skipped silently and leaves the canvas as it was.
void ImageDrawing::draw(const platform::RgbImage& source, platform::RgbImage& canvas, const PixelRect& target) {
  if (!source.valid() || !canvas.valid()) return;
  drawChannels(source.pixels.data(), source.width, source.height, canvas.pixels.data(), canvas.width, canvas.height, 3,
               target);
}

void ImageDrawing::draw(const PixelImage& source, PixelImage& canvas, const PixelRect& target) {
  if (!source.valid() || !canvas.valid()) return;
  const PixelImage matched = source.channels == canvas.channels ? source : converted(source, canvas.channels);
  drawChannels(matched.pixels.data(), matched.width, matched.height, canvas.pixels.data(), canvas.width, canvas.height,
               canvas.channels, target);
}

// At an unchanged size each pixel has a single tap of weight 1, so the RGB values come out exactly
// as they went in.
platform::RgbImage ImageDrawing::resized(const platform::RgbImage& source, int width, int height) {
  platform::RgbImage canvas(width, height);
  draw(source, canvas, {0, 0, double(width), double(height)});
  return canvas;
}

PixelImage ImageDrawing::resized(const PixelImage& source, int width, int height) {
  PixelImage canvas(width, height, source.channels);
  draw(source, canvas, {0, 0, double(width), double(height)});
  return canvas;
}

// Each pixel is first widened to RGB plus alpha and then reduced to the wanted layout, so 1, 3 and
// 4 channels can be paired freely.
PixelImage ImageDrawing::converted(const PixelImage& source, int channels) {
  PixelImage out(source.width, source.height, channels);
  const size_t n = size_t(source.width) * source.height;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = source.pixels.data() + i * source.channels;
    uint8_t rgb[3], a = source.channels == 4 ? p[3] : 255;
    if (source.channels == 1) {
      rgb[0] = rgb[1] = rgb[2] = p[0];
    } else {
      rgb[0] = p[0], rgb[1] = p[1], rgb[2] = p[2];
    }
    uint8_t* q = out.pixels.data() + i * channels;
    if (channels == 1) {
      q[0] = uint8_t(std::lround(0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]));
    } else {
      q[0] = rgb[0], q[1] = rgb[1], q[2] = rgb[2];
      if (channels == 4) q[3] = a;
    }
  }
  return out;
}

}  // namespace flux2
