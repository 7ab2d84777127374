/*
 * Prepares training pictures in stages: a file is decoded to 8-bit RGB, fitted to the training
 * size by cropping or stretching, and turned into float arrays. The functions hold no state, so a
 * caller picks the fitting it needs and passes the result on.
 */
#include "Flux2Core/Training/Data/TrainingImages.h"

#include "Flux2Core/Pipeline/ImageDrawing.h"
#include "Platform/Image/ImageDecoder.h"
#include "Tensor/Ops.h"

namespace flux2 {

std::optional<platform::RgbImage> TrainingImages::decode(const std::filesystem::path& file) {
  return platform::ImageDecoder::read(file.string(), platform::Alpha::overBlack);
}

platform::RgbImage TrainingImages::covering(const platform::RgbImage& image, int width, int height) {
  platform::RgbImage canvas(width, height);
  const double iw = image.width, ih = image.height;
  PixelRect target;
  // The wider ratio decides which side fits exactly. A 200×100 image on a 100×100 canvas has 1 <
  // 2, so it is drawn 200 wide from x = -50, losing 50 pixels on either side.
  if (double(width) / height >= iw / ih) {
    const double drawnHeight = ih * width / iw;
    target = {0, -(drawnHeight - height) / 2, double(width), drawnHeight};
  } else {
    const double drawnWidth = iw * height / ih;
    target = {-(drawnWidth - width) / 2, 0, drawnWidth, double(height)};
  }
  ImageDrawing::draw(image, canvas, target);
  return canvas;
}

platform::RgbImage TrainingImages::stretched(const platform::RgbImage& image, int width, int height) {
  if (image.width == width && image.height == height) return image;
  return ImageDrawing::resized(image, width, height);
}

tensor::Array TrainingImages::unitArray(const platform::RgbImage& image) {
  std::vector<float> values(image.pixels.size());
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(image.pixels[i]) / 255.0f;
  return tensor::Array::fromVector(values, {image.height, image.width, 3}, tensor::float32);
}

tensor::Array TrainingImages::vaeInput(const tensor::Array& images) {
  // Maps 0 to -1 and 1 to 1, then moves the channel axis ahead of height and width.
  return tensor::transpose(images * 2.0f - 1.0f, {0, 3, 1, 2});
}

}  // namespace flux2
