/*
 * Runs ImageDrawing on images small enough to work out each expected pixel by hand. Resizing is
 * checked for averaging, interpolation and alpha weighting, drawing for staying inside its target,
 * and conversion for its channel values.
 */
#include <gtest/gtest.h>

#include "Flux2Core/Pipeline/ImageDrawing.h"

namespace flux2 {
namespace {

using platform::RgbImage;

TEST(ImageDrawing, ShrinkingAveragesEverySourcePixel) {
  // A 1-pixel checkerboard shrunk by 4 is flat grey, not a sample of one colour.
  RgbImage board(64, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      board.pixel(x, y)[0] = board.pixel(x, y)[1] = board.pixel(x, y)[2] = (x + y) % 2 ? 255 : 0;
  const RgbImage small = ImageDrawing::resized(board, 16, 16);
  // Each 4x4 source block holds eight white and eight black pixels, so its mean is 127.5. The two
  // outermost rows and columns are left out of the check.
  for (int y = 2; y < 14; ++y)
    for (int x = 2; x < 14; ++x) EXPECT_NEAR(small.pixel(x, y)[0], 128, 3) << x << "," << y;
}

TEST(ImageDrawing, SameSizeIsACopyAndEnlargingInterpolates) {
  RgbImage ramp(4, 1);
  for (int x = 0; x < 4; ++x) ramp.pixel(x, 0)[0] = uint8_t(x * 60);
  EXPECT_EQ(ImageDrawing::resized(ramp, 4, 1).pixels, ramp.pixels);
  const RgbImage wide = ImageDrawing::resized(ramp, 8, 1);
  for (int x = 1; x < 8; ++x) EXPECT_GE(wide.pixel(x, 0)[0], wide.pixel(x - 1, 0)[0]);
  EXPECT_EQ(wide.pixel(0, 0)[0], 0);
  // The last source value is 3 * 60 = 180; the ends hold their value and do not run past it.
  EXPECT_EQ(wide.pixel(7, 0)[0], 180);
}

TEST(ImageDrawing, OnlyPixelsInsideTheTargetChange) {
  RgbImage canvas(10, 10);
  RgbImage white(2, 2);
  std::fill(white.pixels.begin(), white.pixels.end(), 255);
  ImageDrawing::draw(white, canvas, {2, 3, 4, 5});
  // The target is x, y, width, height, so {2, 3, 4, 5} covers columns 2 to 5 and rows 3 to 7.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) EXPECT_EQ(canvas.pixel(x, y)[1], (x >= 2 && x < 6 && y >= 3 && y < 8) ? 255 : 0);
}

TEST(ImageDrawing, TransparentPixelsLendNoColour) {
  PixelImage image(2, 1, 4);
  image.pixels = {255, 0, 0, 255, 0, 255, 0, 0};  // opaque red, transparent green
  const PixelImage one = ImageDrawing::resized(image, 1, 1);
  EXPECT_EQ(one.pixels[0], 255);
  EXPECT_EQ(one.pixels[1], 0);
  // Alpha is a plain mean, 127.5, while colour is weighted by alpha, which keeps red at 255.
  EXPECT_NEAR(one.pixels[3], 128, 1);
  const PixelImage gray = ImageDrawing::converted(PixelImage::fromRgb(RgbImage(1, 1)), 1);
  EXPECT_EQ(gray.channels, 1);
  EXPECT_EQ(ImageDrawing::converted(gray, 4).pixels, (std::vector<uint8_t>{0, 0, 0, 255}));
}

}  // namespace
}  // namespace flux2
