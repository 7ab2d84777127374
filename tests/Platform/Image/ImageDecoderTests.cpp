#include "Platform/Image/ImageDecoder.h"
#include "Platform/Image/ImageProbe.h"
#include "tests/Platform/Image/ImageFixtures.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <tuple>

using platform::Alpha;
using platform::ImageDecoder;
using platform::ImageProbe;
using platform::RgbImage;

namespace {

class ImageDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!imagefixtures::run("ffmpeg -version")) GTEST_SKIP() << "the ffmpeg command is needed to write the fixtures";
    std::string pattern = (std::filesystem::temp_directory_path() / "platform-image-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::vector<uint8_t> bytesOf(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void writeBytes(const std::string& file, const std::vector<uint8_t>& bytes) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                std::streamsize(bytes.size()));
  }
  static int largestDifference(const RgbImage& a, const RgbImage& b) {
    int most = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) most = std::max(most, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    return most;
  }

  std::filesystem::path dir_;
};

struct FormatCase {
  const char* file;
  const char* options;  // ffmpeg output options
  ImageDecoder::Format format;
  int tolerance;  // against ffmpeg's decoding of the same file
};

// Each file is decoded as ffmpeg decodes it, is recognised by its content, and its size is read
// from the header alone.
TEST_F(ImageDecoderTest, DecodesEveryFormatAndVariantAsAnIndependentDecoderDoes) {
  using F = ImageDecoder::Format;
  const FormatCase cases[] = {
      {"rgb.png", "-pix_fmt rgb24", F::png, 0},
      {"grey16.png", "-pix_fmt gray16be", F::png, 1},  // 16 to 8 bits rounds either way
      {"lossless.webp", "-c:v libwebp -lossless 1 -pix_fmt bgr0", F::webp, 0},
      {"rgb24.bmp", "-pix_fmt bgr24", F::bmp, 0},
      {"rgb32.bmp", "-pix_fmt bgra", F::bmp, 0},
      {"rgb565.bmp", "-pix_fmt rgb565le", F::bmp, 0},
      {"rgb555.bmp", "-pix_fmt rgb555le", F::bmp, 0},
      // ffmpeg widens 4-bit fields by shifting, this reader by repeating the bits (15 becomes 255).
      {"rgb444.bmp", "-pix_fmt rgb444le", F::bmp, 15},
      {"palette.bmp", "-pix_fmt rgb8", F::bmp, 0},
      {"grey.bmp", "-pix_fmt gray", F::bmp, 0},
      {"mono.bmp", "-pix_fmt monob", F::bmp, 0},
      {"raw.tiff", "-pix_fmt rgb24 -compression_algo raw", F::tiff, 0},
      {"lzw.tiff", "-pix_fmt rgb24 -compression_algo lzw", F::tiff, 0},
      {"deflate.tiff", "-pix_fmt rgb24 -compression_algo deflate", F::tiff, 0},
      {"packbits.tiff", "-pix_fmt rgb24 -compression_algo packbits", F::tiff, 0},
      {"grey.tiff", "-pix_fmt gray", F::tiff, 0},
      {"deep.tiff", "-pix_fmt rgb48le", F::tiff, 1},
      {"palette.tiff", "-pix_fmt pal8", F::tiff, 0},
      {"mono.tiff", "-pix_fmt monob", F::tiff, 0},
  };
  const auto pixels = imagefixtures::pattern();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = path(c.file);
    ASSERT_TRUE(imagefixtures::encode(pixels, file, c.options));
    const auto expected = imagefixtures::reference(file, pixels.width, pixels.height);
    ASSERT_TRUE(expected);

    const auto image = ImageDecoder::read(file);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 7);
    ASSERT_EQ(image->height, 5);
    EXPECT_LE(largestDifference(*image, *expected), c.tolerance);

    const auto bytes = bytesOf(file);
    EXPECT_EQ(ImageDecoder::format(bytes.data(), bytes.size()), c.format);
    const auto fromMemory = ImageDecoder::decode(bytes);
    ASSERT_TRUE(fromMemory);
    EXPECT_EQ(fromMemory->pixels, image->pixels);
    EXPECT_EQ(ImageProbe::dimensions(file), (ImageProbe::Size{7, 5}));
  }
}

// Lossy files come back close to the picture that was encoded (ffmpeg's decoders upsample the
// colour planes differently, so the source is the reference here).
TEST_F(ImageDecoderTest, DecodesLossyFilesCloseToTheirSource) {
  using F = ImageDecoder::Format;
  const auto pixels = imagefixtures::gradient();
  for (const auto& [name, options, format] : {std::tuple{"photo.jpg", "-q:v 2", F::jpeg},
                                              {"photo.webp", "-c:v libwebp -quality 90 -pix_fmt yuv420p", F::webp}}) {
    SCOPED_TRACE(name);
    const std::string file = path(name);
    ASSERT_TRUE(imagefixtures::encode(pixels, file, options));
    const auto image = ImageDecoder::read(file);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, pixels.width);
    ASSERT_EQ(image->height, pixels.height);
    double total = 0;
    int most = 0;
    for (int y = 0; y < pixels.height; ++y)
      for (int x = 0; x < pixels.width; ++x)
        for (int c = 0; c < 3; ++c) {
          const int d = std::abs(int(image->pixel(x, y)[c]) - int(pixels.at(x, y)[c]));
          total += d, most = std::max(most, d);
        }
    EXPECT_LT(total / (pixels.width * pixels.height * 3), 2.0);
    EXPECT_LE(most, 16);
    const auto bytes = bytesOf(file);
    EXPECT_EQ(ImageDecoder::format(bytes.data(), bytes.size()), format);
    EXPECT_EQ(ImageProbe::dimensions(file), (ImageProbe::Size{48, 32}));
  }
}

// A bitmap stored top row first (negative height) reads the same as the bottom-up original.
TEST_F(ImageDecoderTest, ReadsTopDownBitmaps) {
  const auto pixels = imagefixtures::pattern();
  const std::string bottomUp = path("bottom-up.bmp"), topDown = path("top-down.bmp");
  ASSERT_TRUE(imagefixtures::encode(pixels, bottomUp, "-pix_fmt bgr24"));
  auto bytes = bytesOf(bottomUp);
  const uint32_t offset = bytes[10] | uint32_t(bytes[11]) << 8;
  const size_t stride = (7 * 3 + 3) / 4 * 4;
  std::vector<uint8_t> flipped(bytes.begin(), bytes.begin() + offset);
  for (int row = 4; row >= 0; --row)
    flipped.insert(flipped.end(), bytes.begin() + offset + row * stride, bytes.begin() + offset + (row + 1) * stride);
  const int32_t negative = -5;
  std::memcpy(flipped.data() + 22, &negative, 4);
  writeBytes(topDown, flipped);

  const auto a = ImageDecoder::read(bottomUp), b = ImageDecoder::read(topDown);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->height, 5);
  EXPECT_EQ(a->pixels, b->pixels);
  EXPECT_EQ(ImageProbe::dimensions(topDown), (ImageProbe::Size{7, 5}));
}

// A 32-bit bitmap with colour masks and an alpha mask in a version-4 header, as image editors
// write them.
std::vector<uint8_t> maskedBitmap(const imagefixtures::RgbaPixels& p) {
  std::vector<uint8_t> out;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  const uint32_t headerSize = 108, offset = 14 + headerSize, data = uint32_t(p.width * p.height * 4);
  out.push_back('B'), out.push_back('M');
  put(offset + data, 4), put(0, 4), put(offset, 4);
  put(headerSize, 4), put(uint32_t(p.width), 4), put(uint32_t(p.height), 4), put(1, 2), put(32, 2);
  put(3, 4), put(data, 4), put(2835, 4), put(2835, 4), put(0, 4), put(0, 4);
  // Masks for pixels stored as the bytes A, R, G, B (an unusual order, so the masks are used).
  put(0x0000FF00, 4), put(0x00FF0000, 4), put(0xFF000000, 4), put(0x000000FF, 4);
  put(0x73524742, 4);  // "sRGB"
  out.resize(offset, 0);
  for (int y = p.height - 1; y >= 0; --y)
    for (int x = 0; x < p.width; ++x) {
      const uint8_t* q = p.at(x, y);
      out.insert(out.end(), {q[3], q[0], q[1], q[2]});
    }
  return out;
}

// Alpha is either dropped, leaving the stored colour, or blended onto black, in every format
// that carries it.
TEST_F(ImageDecoderTest, StripsOrBlendsAlphaInEveryFormatThatHasIt) {
  struct AlphaCase {
    const char* file;
    const char* options;  // empty: the hand-made bitmap
    int stripTolerance;   // the stored colour comes back through a premultiplied raster in TIFF
  };
  const AlphaCase cases[] = {
      {"alpha.png", "-pix_fmt rgba", 0},
      {"alpha.webp", "-c:v libwebp -lossless 1 -pix_fmt bgra", 0},
      {"alpha.tiff", "-pix_fmt rgba", 2},
      {"alpha.bmp", "", 0},
  };
  const auto pixels = imagefixtures::pattern();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = path(c.file);
    if (*c.options) {
      ASSERT_TRUE(imagefixtures::encode(pixels, file, c.options));
    } else {
      writeBytes(file, maskedBitmap(pixels));
    }
    const auto stripped = ImageDecoder::read(file, Alpha::strip);
    const auto blended = ImageDecoder::read(file, Alpha::overBlack);
    ASSERT_TRUE(stripped && blended);
    ASSERT_EQ(stripped->width, 7);
    ASSERT_EQ(blended->height, 5);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          const uint8_t colour = pixels.at(x, y)[ch], alpha = pixels.at(x, y)[3];
          SCOPED_TRACE(testing::Message() << "x " << x << " y " << y << " channel " << ch);
          EXPECT_NEAR(blended->pixel(x, y)[ch], platform::blendOntoBlack(colour, alpha), 1);
          // Where alpha is 0 the stored colour is not kept by every encoder.
          if (alpha > 0) {
            EXPECT_NEAR(stripped->pixel(x, y)[ch], colour, c.stripTolerance);
          }
        }
  }
}

TEST_F(ImageDecoderTest, RefusesForeignCutShortAndAnimatedFilesWhateverTheirNames) {
  const auto pixels = imagefixtures::pattern();
  // The content decides, not the name.
  const std::string misnamed = path("really-a-png.jpg");
  ASSERT_TRUE(imagefixtures::encode(pixels, misnamed, "-c:v png -pix_fmt rgb24"));
  EXPECT_TRUE(ImageDecoder::read(misnamed));

  std::ofstream(path("notes.webp")) << "RIFF....WEBP but nothing else";
  std::ofstream(path("text.bmp")) << "BM is not enough";
  writeBytes(path("empty.tiff"), {});
  for (const char* name : {"notes.webp", "text.bmp", "empty.tiff", "absent.png"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ImageDecoder::read(path(name)));
    EXPECT_FALSE(ImageProbe::dimensions(path(name)));
  }
  EXPECT_FALSE(ImageDecoder::read(dir_.string()));

  // A file cut in half fails instead of giving a partial picture.
  for (const auto& [name, options] : {std::pair{"cut.webp", "-c:v libwebp -lossless 1"},
                                      {"cut.bmp", "-pix_fmt bgr24"},
                                      {"cut.tiff", "-pix_fmt rgb24 -compression_algo raw"}}) {
    SCOPED_TRACE(name);
    const std::string file = path(name);
    ASSERT_TRUE(imagefixtures::encode(pixels, file, options));
    std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
    EXPECT_FALSE(ImageDecoder::read(file));
  }

  // An animation is not a still image.
  const std::string raw = path("frames.rgba"), animation = path("animation.webp");
  auto twoFrames = pixels.bytes;
  twoFrames.insert(twoFrames.end(), pixels.bytes.rbegin(), pixels.bytes.rend());
  writeBytes(raw, twoFrames);
  ASSERT_TRUE(imagefixtures::run("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgba -s 7x5 -r 2 -i '" + raw +
                                 "' -c:v libwebp_anim -lossless 1 -loop 0 '" + animation + "'"));
  EXPECT_FALSE(ImageDecoder::read(animation));
}

// A header that claims a picture far larger than any road uses is refused before the pixels are
// allocated: a file of a few hundred bytes must not cost hundreds of megabytes of zeros.
TEST_F(ImageDecoderTest, RefusesHeadersClaimingHugePicturesBeforeAllocating) {
  constexpr uint32_t kWidth = 12000, kHeight = 9000;  // 108 megapixels
  const auto bigEndian = [](std::vector<uint8_t>& b, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * (bytes - 1 - i)));
  };
  const auto littleEndian = [](std::vector<uint8_t>& b, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  const auto crc32 = [](const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
      crc ^= data[i];
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  struct Case {
    const char* file;
    const char* options;
    std::function<void(std::vector<uint8_t>&)> claimHugeSize;
  };
  const Case cases[] = {
      {"huge.png", "-c:v png -pix_fmt rgb24",
       [&](std::vector<uint8_t>& b) {
         bigEndian(b, 16, kWidth, 4);
         bigEndian(b, 20, kHeight, 4);
         bigEndian(b, 29, crc32(b.data() + 12, 17), 4);  // the header chunk's checksum
       }},
      {"huge.jpg", "-q:v 3",
       [&](std::vector<uint8_t>& b) {
         for (size_t at = 2; at + 9 < b.size();) {  // marker segments up to the frame header
           ASSERT_EQ(b[at], 0xFF);
           if (b[at + 1] >= 0xC0 && b[at + 1] <= 0xC2) {
             bigEndian(b, at + 5, kHeight, 2);
             bigEndian(b, at + 7, kWidth, 2);
             return;
           }
           at += 2 + (size_t(b[at + 2]) << 8 | b[at + 3]);
         }
         FAIL() << "no frame header";
       }},
      {"huge.webp", "-c:v libwebp -lossless 1",
       [&](std::vector<uint8_t>& b) {
         ASSERT_EQ(std::string(b.begin() + 12, b.begin() + 16), "VP8L");
         const uint32_t bits = uint32_t(b[21]) | uint32_t(b[22]) << 8 | uint32_t(b[23]) << 16 | uint32_t(b[24]) << 24;
         littleEndian(b, 21, (bits & ~0x0FFFFFFFu) | (kWidth - 1) | (kHeight - 1) << 14, 4);
       }},
      {"huge.bmp", "-pix_fmt bgr24",
       [&](std::vector<uint8_t>& b) {
         littleEndian(b, 18, kWidth, 4);
         littleEndian(b, 22, kHeight, 4);
       }},
      {"huge.tiff", "-pix_fmt rgb24 -compression_algo raw",
       [&](std::vector<uint8_t>& b) {
         ASSERT_EQ(b[0], 'I');
         const size_t ifd = b[4] | size_t(b[5]) << 8 | size_t(b[6]) << 16 | size_t(b[7]) << 24;
         const size_t entries = b[ifd] | size_t(b[ifd + 1]) << 8;
         for (size_t e = 0; e < entries; ++e) {
           const size_t at = ifd + 2 + 12 * e;
           const unsigned tag = b[at] | unsigned(b[at + 1]) << 8, type = b[at + 2] | unsigned(b[at + 3]) << 8;
           if (tag == 256 || tag == 257) littleEndian(b, at + 8, tag == 256 ? kWidth : kHeight, type == 3 ? 2 : 4);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = path(c.file);
    ASSERT_TRUE(imagefixtures::encode(imagefixtures::gradient(), file, c.options));
    auto bytes = bytesOf(file);
    c.claimHugeSize(bytes);
    writeBytes(file, bytes);
    // In a child of its own, whose peak memory is then its own.
    rusage ours{};
    getrusage(RUSAGE_SELF, &ours);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(ImageDecoder::read(file) || ImageDecoder::decode(bytes) ? 1 : 0);
    int status = 0;
    rusage theirs{};
    ASSERT_EQ(wait4(child, &status, 0, &theirs), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "decoded";
    EXPECT_LT(theirs.ru_maxrss - ours.ru_maxrss, 64 << 10) << "kilobytes more at the peak";
  }
}

}  // namespace
