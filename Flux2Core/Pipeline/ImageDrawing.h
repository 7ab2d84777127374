#pragma once

#include "Flux2Core/Pipeline/PixelImage.h"
#include "Platform/Image/RgbImage.h"

namespace flux2 {

// A rectangle in pixels, top-left origin (y grows downwards); fractional values allowed.
struct PixelRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool operator==(const PixelRect&) const = default;
};

// Scaled drawing of images onto canvases, the way a bitmap context draws them: each canvas pixel
// whose centre lies inside the target rectangle takes the source filtered at the matching spot
// (a tent filter widened by the reduction factor when shrinking, so no source pixel is skipped);
// the other canvas pixels keep their value.
struct ImageDrawing {
  static void draw(const platform::RgbImage& source, platform::RgbImage& canvas, const PixelRect& target);
  static void draw(const PixelImage& source, PixelImage& canvas, const PixelRect& target);
  // The whole image stretched to width × height.
  static platform::RgbImage resized(const platform::RgbImage& source, int width, int height);
  static PixelImage resized(const PixelImage& source, int width, int height);
  // Channel conversion: gray by Rec. 601 luma, alpha 255 where the source has none, colour from gray
  // by copying. Alpha is dropped (not composited) going to fewer channels.
  static PixelImage converted(const PixelImage& source, int channels);
};

}  // namespace flux2
