#include "Platform/Image/JpegCodec.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <cstddef>
#include <cstdio>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <memory>
#include <string>

#include "Platform/Files/InputFile.h"
#include "Platform/Image/ImageLog.h"

namespace platform {
namespace {

// libjpeg reports fatal errors through error_exit, which must not return: jump back instead of
// letting the library exit the process. Its messages go to the log, not to standard error.
struct ErrorManager {
  jpeg_error_mgr base;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
};

std::string messageOf(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  return text;
}

void onFatalError(j_common_ptr info) {
  ImageLog::jpeg.notice(messageOf(info));
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Warnings (level -1) about data that still decodes; the trace levels are not wanted at all.
void onMessage(j_common_ptr info, int level) {
  if (level >= 0) return;
  ++info->err->num_warnings;
  ImageLog::jpeg.debug(messageOf(info));
}

// Every scan of a progressive file is another pass over the whole picture: encoders write about
// ten, and a file of twenty thousand tiny ones would take minutes. Past this many the file is
// refused (the remedy libjpeg-turbo's documentation gives).
constexpr int kMostScans = 1000;

void onProgress(j_common_ptr info) {
  if (!info->is_decompressor || reinterpret_cast<j_decompress_ptr>(info)->input_scan_number <= kMostScans) return;
  ImageLog::jpeg.notice("more than " + std::to_string(kMostScans) + " scans");
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void routeMessages(ErrorManager& errors) {
  errors.base.error_exit = onFatalError;
  errors.base.emit_message = onMessage;
}

}  // namespace

bool JpegCodec::write(const RgbImage& image, FILE* file, double quality) {
  if (!image.valid() || file == nullptr) return false;
  jpeg_compress_struct info{};
  ErrorManager errors{};
  info.err = jpeg_std_error(&errors.base);
  routeMessages(errors);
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

// Print workflows' colour: ink amounts, stored inverted (255 is no ink) in files with Adobe's
// marker, as Adobe's applications write them. Converted as libtiff converts separated colour for
// the TIFF reader (the same values): each channel is what its own ink and the black leave of the
// light.
void cmykToRgb(const JSAMPLE* cmyk, uint8_t* rgb, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    const unsigned flip = inverted ? 0 : 255;
    const unsigned black = cmyk[3] ^ flip;
    for (int c = 0; c < 3; ++c) rgb[c] = uint8_t((cmyk[c] ^ flip) * black / 255);
  }
}

std::optional<RgbImage> readStream(FILE* file) {
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  info.err = jpeg_std_error(&errors.base);
  routeMessages(errors);
  errors.progress.progress_monitor = onProgress;
  // Kept outside the jump's reach so that a failure midway does not lose the allocation.
  auto image = std::make_unique<RgbImage>();
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  info.progress = &errors.progress;
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  if (!decodableSize(info.image_width, info.image_height)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  // libjpeg turns YCCK into CMYK but neither into RGB.
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&info);
  *image = RgbImage(int(info.output_width), int(info.output_height));
  // From the library's pool, which its destruction frees on every way out.
  JSAMPARRAY inks =
      cmyk ? (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, info.output_width * 4, 1)
           : nullptr;
  while (info.output_scanline < info.output_height) {
    uint8_t* out = image->pixel(0, int(info.output_scanline));
    JSAMPROW row = cmyk ? inks[0] : out;
    const bool read = jpeg_read_scanlines(&info, &row, 1) == 1;
    if (cmyk && read) cmykToRgb(row, out, info.output_width, info.saw_Adobe_marker);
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

std::optional<RgbImage> JpegCodec::read(FILE* file) {
  if (file == nullptr) return std::nullopt;
  return readStream(file);
}

std::optional<RgbImage> JpegCodec::decode(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return std::nullopt;
  std::unique_ptr<FILE, int (*)(FILE*)> file(::fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb"),
                                             &std::fclose);
  if (!file) return std::nullopt;
  return readStream(file.get());
}

}  // namespace platform
