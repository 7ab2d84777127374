#include "Platform/Image/JpegCodec.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <cstddef>
#include <cstdio>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <memory>

#include "Platform/Files/InputFile.h"

namespace platform {
namespace {

// libjpeg reports fatal errors through error_exit, which must not return: jump back instead of
// letting the library exit the process.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void onFatalError(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  std::longjmp(manager->jump, 1);
}

void onMessage(j_common_ptr) {}  // warnings are not worth a line on standard error

}  // namespace

bool JpegCodec::write(const RgbImage& image, FILE* file, double quality) {
  if (!image.valid() || file == nullptr) return false;
  jpeg_compress_struct info{};
  ErrorManager errors{};
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = onFatalError;
  errors.base.output_message = onMessage;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = JDIMENSION(image.width);
  info.image_height = JDIMENSION(image.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, std::clamp(int(std::lround(quality * 100)), 1, 100), TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixel(0, int(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

namespace {

std::optional<RgbImage> readStream(FILE* file) {
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = onFatalError;
  errors.base.output_message = onMessage;
  // Kept outside the jump's reach so that a failure midway does not lose the allocation.
  auto image = std::make_unique<RgbImage>();
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  if (!decodableSize(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  *image = RgbImage(int(info.output_width), int(info.output_height));
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image->pixel(0, int(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return std::move(*image);
}

}  // namespace

std::optional<RgbImage> JpegCodec::read(const std::string& path) {
  auto file = files::InputFile::tryOpen(path);
  if (!file) return std::nullopt;
  return readStream(file->cStream());
}

std::optional<RgbImage> JpegCodec::decode(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return std::nullopt;
  std::unique_ptr<FILE, int (*)(FILE*)> file(::fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb"),
                                             &std::fclose);
  if (!file) return std::nullopt;
  return readStream(file.get());
}

}  // namespace platform
