#pragma once
// Image files written with the image libraries themselves, for the variants the ffmpeg command
// does not write (CMYK and YCCK JPEGs, hand-made scan scripts, interlaced PNGs, TIFFs with extra
// samples), and the failing test's standard error.

#include <fcntl.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <cstddef>
#include <cstdio>

#include <csetjmp>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace libraryfixtures {

// Writes `samples` (width × height × components, rows top to bottom) as a JPEG in libjpeg's
// `input` colour space; `configure` runs after the defaults are set (colour space, markers,
// scan script). False when libjpeg fails.
inline bool writeJpeg(const std::string& path, int width, int height, int components, J_COLOR_SPACE input,
                      const std::vector<uint8_t>& samples,
                      const std::function<void(jpeg_compress_struct&)>& configure = {}) {
  struct Errors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
  } errors{};
  jpeg_compress_struct info{};
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Errors*>(c->err)->jump, 1); };
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&info);
    std::fclose(file);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(height);
  info.input_components = components;
  info.in_color_space = input;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  if (configure) configure(info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.data() + size_t(info.next_scanline) * size_t(width * components));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(file) == 0;
}

// Writes 8-bit RGB samples as an Adam7-interlaced PNG.
inline bool writeInterlacedPng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) rows[size_t(y)] = const_cast<png_bytep>(rgb.data() + size_t(y) * size_t(width) * 3);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

// Writes an 8-bit RGB TIFF of one deflated strip whose pixels carry `extra` further samples, every
// sample `value`.
inline bool writeTiffWithExtraSamples(const std::string& path, uint32_t width, uint32_t height, uint16_t extra,
                                      uint8_t value) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  const uint16_t samples = uint16_t(3 + extra);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
  const std::vector<uint16_t> kinds(extra, EXTRASAMPLE_UNSPECIFIED);
  if (extra > 0) TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, extra, kinds.data());
  const std::vector<uint8_t> row(size_t(width) * samples, value);
  bool ok = true;
  for (uint32_t y = 0; y < height && ok; ++y) ok = TIFFWriteScanline(tiff, const_cast<uint8_t*>(row.data()), y, 0) == 1;
  TIFFClose(tiff);
  return ok;
}

// What `action` wrote to standard error (the descriptor, where the log channel writes).
inline std::string standardErrorOf(const std::function<void()>& action) {
  std::fflush(stderr);
  char name[] = "/tmp/standard-error-XXXXXX";
  const int capture = ::mkstemp(name);
  if (capture < 0) return "(standard error not captured)";
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(capture, STDERR_FILENO);
  action();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(capture);
  std::ifstream in(name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(name);
  return text;
}

}  // namespace libraryfixtures
