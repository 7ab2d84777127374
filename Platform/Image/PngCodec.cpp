#include "Platform/Image/PngCodec.h"

#include <png.h>

#include <csetjmp>
#include <memory>
#include <vector>

#include "Platform/Files/InputFile.h"

namespace platform {

bool PngCodec::write(const RgbImage& image, FILE* file) {
  if (!image.valid() || file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  std::vector<png_const_bytep> rows(size_t(image.height));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) rows[size_t(y)] = image.pixel(0, y);
  png_write_rows(png, const_cast<png_bytepp>(rows.data()), png_uint_32(image.height));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

namespace {

std::optional<RgbImage> readStream(FILE* file, PngCodec::Alpha alpha) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  RgbImage image;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  if (!decodableSize(png_get_image_width(png, info), png_get_image_height(png, info))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  // Normalise every colour type and depth to 8-bit RGB without alpha.
  png_set_expand(png);
  png_set_strip_16(png);
  if (alpha == PngCodec::Alpha::overBlack) {
    // Blending onto black is what a premultiplied bitmap holds: colour times alpha.
    png_color_16 black{};
    png_set_background(png, &black, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
  } else {
    png_set_strip_alpha(png);
  }
  png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  if (png_get_channels(png, info) != 3) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  image = RgbImage(int(png_get_image_width(png, info)), int(png_get_image_height(png, info)));
  rows.resize(size_t(image.height));
  for (int y = 0; y < image.height; ++y) rows[size_t(y)] = image.pixel(0, y);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

}  // namespace

std::optional<RgbImage> PngCodec::read(const std::string& path, Alpha alpha) {
  auto file = files::InputFile::tryOpen(path);
  if (!file) return std::nullopt;
  return readStream(file->cStream(), alpha);
}

std::optional<RgbImage> PngCodec::decode(const std::vector<uint8_t>& bytes, Alpha alpha) {
  if (bytes.empty()) return std::nullopt;
  std::unique_ptr<FILE, int (*)(FILE*)> file(::fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb"),
                                             &std::fclose);
  if (!file) return std::nullopt;
  return readStream(file.get(), alpha);
}

}  // namespace platform
