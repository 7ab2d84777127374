#include "Platform/Image/PngCodec.h"

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Platform/Files/InputFile.h"
#include "Platform/Image/ImageLog.h"

namespace platform {
namespace {

// libpng's messages would go to standard error in its own words; they go to the log instead.
void onError(png_structp png, png_const_charp message) {
  ImageLog::png.notice(message);
  png_longjmp(png, 1);
}
void onWarning(png_structp, png_const_charp message) { ImageLog::png.debug(message); }

}  // namespace

bool PngCodec::write(const RgbImage& image, FILE* file) {
  if (!image.valid() || file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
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

// The largest block libpng may take at once. Decoding needs a few rows (at most 16384 pixels of
// 16-bit RGBA, 128 KiB each), its tables and the chunks kept below (a colour profile is rarely more
// than a few hundred KiB): a chunk that claims more is refused before the memory is taken.
constexpr png_alloc_size_t kLargestAllocation = png_alloc_size_t(16) << 20;

png_voidp allocate(png_structp, png_alloc_size_t size) {
  return size > kLargestAllocation ? nullptr : std::malloc(size);
}
void release(png_structp, png_voidp block) { std::free(block); }

// Ancillary chunks that change nothing in the decoded pixels: skipped unread, so that none of them
// (text, palettes, metadata) costs memory, whatever length it claims.
void skipUnusedChunks(png_structp png) {
  static const png_byte unused[] = "tEXt\0zTXt\0iTXt\0sPLT\0eXIf\0tIME\0pHYs\0oFFs\0pCAL\0sCAL\0hIST\0";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, unused, int(sizeof unused / 5));
}

// The stream libpng reads from. Once the last row is asked for, only so much more may be read: the
// rows are complete by then, and what compressed data follows them libpng inflates to the end of
// the stream before it returns, to check it. A few megabytes of compressed zeros after a picture of
// one pixel would take a minute.
struct Input {
  FILE* file;
  size_t budget = SIZE_MAX;
};

void readInput(png_structp png, png_bytep out, size_t count) {
  auto* input = static_cast<Input*>(png_get_io_ptr(png));
  if (count > input->budget) png_error(png, "more compressed data after the picture than a row of it");
  input->budget -= count;
  if (std::fread(out, 1, count, input->file) != count) png_error(png, "Read Error");
}

std::optional<RgbImage> readStream(FILE* file, PngCodec::Alpha alpha) {
  png_structp png =
      png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning, nullptr, allocate, release);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  // Kept outside the jump's reach, as in the JPEG reader: a failure midway must not lose them.
  auto image = std::make_unique<RgbImage>();
  auto rows = std::make_unique<std::vector<png_bytep>>();
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  png_set_user_limits(png, png_uint_32(kMaxDecodedSide), png_uint_32(kMaxDecodedSide));
  png_set_chunk_malloc_max(png, kLargestAllocation);
  skipUnusedChunks(png);
  Input input{file};
  png_set_read_fn(png, &input, readInput);
  png_read_info(png, info);
  if (!decodableSize(png_get_image_width(png, info), png_get_image_height(png, info))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  // The last row's compressed bytes, what libpng holds back from the chunk before it, the end of
  // the stream and the chunk after it.
  const size_t lastRow = 2 * png_get_rowbytes(png, info) + (size_t(16) << 10);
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
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_channels(png, info) != 3) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  *image = RgbImage(int(png_get_image_width(png, info)), int(png_get_image_height(png, info)));
  rows->resize(size_t(image->height));
  for (int y = 0; y < image->height; ++y) (*rows)[size_t(y)] = image->pixel(0, y);
  // As png_read_image reads them, each pass over every row; nothing after the pixels is needed.
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < image->height; ++y) {
      if (pass == passes - 1 && y == image->height - 1) input.budget = lastRow;
      png_read_row(png, (*rows)[size_t(y)], nullptr);
    }
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(*image);
}

}  // namespace

std::optional<RgbImage> PngCodec::read(const std::string& path, Alpha alpha) {
  auto file = files::InputFile::tryOpen(path);
  if (!file) return std::nullopt;
  return readStream(file->cStream(), alpha);
}

std::optional<RgbImage> PngCodec::read(FILE* file, Alpha alpha) {
  if (file == nullptr) return std::nullopt;
  return readStream(file, alpha);
}

std::optional<RgbImage> PngCodec::decode(const std::vector<uint8_t>& bytes, Alpha alpha) {
  if (bytes.empty()) return std::nullopt;
  std::unique_ptr<FILE, int (*)(FILE*)> file(::fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb"),
                                             &std::fclose);
  if (!file) return std::nullopt;
  return readStream(file.get(), alpha);
}

}  // namespace platform
