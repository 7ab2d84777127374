/*
 * Checks the PNG and JPEG codecs by writing images to temporary files and reading them back. PNG
 * results must match byte for byte, while JPEG results are held to a tolerance because the format
 * loses detail. Four-channel JPEGs are built through the library fixture instead, and the general
 * decoder must return the same pixels as the JPEG codec for them. The last test feeds both codecs
 * input they must refuse. Each test hands a path from one helper to the write and then the read,
 * so a file has to be closed before it is read.
 */
#include "Platform/Image/ImageDecoder.h"
#include "Platform/Image/JpegCodec.h"
#include "Platform/Image/PngCodec.h"
#include "tests/Platform/Image/LibraryFixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using platform::JpegCodec;
using platform::PngCodec;
using platform::RgbImage;

namespace {

// The process id keeps test processes that run at the same time off each other's files; within one
// process the same name gives the same path again.
std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "platform-image-" + std::to_string(getpid()) + "-" + name;
}

// The fixed seed makes every run produce the same bytes, so a failure can be repeated. Unsigned
// arithmetic wraps at 32 bits and the top byte is taken, as the low bits of such a generator
// repeat quickly: the first state is 87628868, which gives the byte 5.
RgbImage noise(int width, int height) {
  RgbImage image(width, height);
  uint32_t state = 12345;
  for (auto& byte : image.pixels) {
    state = state * 1664525u + 1013904223u;
    byte = uint8_t(state >> 24);
  }
  return image;
}

template <typename Write>
bool writeFile(const std::string& path, Write write) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = write(file);
  // fclose comes first so that the file is closed even when the write failed, and so that an error
  // in flushing buffered data also counts as failure.
  return std::fclose(file) == 0 && ok;
}

TEST(PngCodec, RoundTripIsExactForEveryShape) {
  // Single pixels, rows and columns are edge cases, and a row of 3 pixels takes 9 bytes, which
  // exposes any confusion over row padding.
  for (const auto& [width, height] : {std::pair{1, 1}, {3, 7}, {64, 1}, {1, 33}, {100, 60}}) {
    const std::string path = tempPath("round.png");
    const RgbImage image = noise(width, height);
    ASSERT_TRUE(writeFile(path, [&](FILE* f) { return PngCodec::write(image, f); }));
    const auto read = PngCodec::read(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->width, width);
    EXPECT_EQ(read->height, height);
    EXPECT_EQ(read->pixels, image.pixels);
    std::remove(path.c_str());
  }
}

TEST(JpegCodec, RoundTripKeepsSizeAndSmoothContent) {
  RgbImage image(40, 24);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 40; ++x) {
      uint8_t* p = image.pixel(x, y);
      // The largest values are 39 * 6 = 234 and 23 * 10 = 230, so neither ramp wraps round and
      // leaves a sharp edge.
      p[0] = uint8_t(x * 6), p[1] = uint8_t(y * 10), p[2] = 128;
    }
  const std::string path = tempPath("round.jpg");
  ASSERT_TRUE(writeFile(path, [&](FILE* f) { return JpegCodec::write(image, f, 0.8); }));
  const auto read = JpegCodec::read(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->width, 40);
  EXPECT_EQ(read->height, 24);
  double error = 0;
  for (size_t i = 0; i < image.pixels.size(); ++i) error += std::abs(int(read->pixels[i]) - int(image.pixels[i]));
  // The mean is taken over 40 * 24 * 3 = 2880 samples, so the differences must add up to less than
  // 11520.
  EXPECT_LT(error / double(image.pixels.size()), 4.0);
  std::remove(path.c_str());
}

// Print workflows' JPEGs hold ink amounts: four 16 × 16 patches of known inks come back as the
// light those inks leave, whether the file stores them plainly, inverted behind Adobe's marker (as
// Adobe's applications write CMYK), or as YCCK.
TEST(JpegCodec, DecodesCmykAndYcckToTheColourTheInksLeave) {
  struct Ink {
    uint8_t c, m, y, k;
    // Fractions are dropped: cyan 30 with black 40 gives 225 * 215 / 255 = 189.7, stored as 189.
    uint8_t r, g, b;  // (255 - ink) x (255 - black) / 255, as libtiff converts CMYK TIFFs
  };
  const Ink patches[4] = {{0, 0, 0, 0, 255, 255, 255},
                          {255, 0, 0, 0, 0, 255, 255},
                          {30, 120, 200, 40, 189, 113, 46},
                          {0, 0, 0, 128, 127, 127, 127}};
  struct Case {
    const char* name;
    J_COLOR_SPACE stored;
    bool adobeMarker;  // the values are then stored inverted
  };
  const Case cases[] = {{"plain.jpg", JCS_CMYK, false}, {"adobe.jpg", JCS_CMYK, true}, {"ycck.jpg", JCS_YCCK, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> samples;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        // Patches run left to right, then down: x 20, y 5 picks index 1, and x 20, y 20 picks
        // index 3.
        const Ink& ink = patches[(y / 16) * 2 + x / 16];
        for (uint8_t v : {ink.c, ink.m, ink.y, ink.k}) samples.push_back(c.adobeMarker ? uint8_t(255 - v) : v);
      }
    const std::string path = tempPath(c.name);
    ASSERT_TRUE(libraryfixtures::writeJpeg(path, 32, 32, 4, JCS_CMYK, samples, [&](jpeg_compress_struct& info) {
      // This call also sets the Adobe marker flag and the sampling factors to defaults for the
      // colour space, so both overrides have to come after it.
      jpeg_set_colorspace(&info, c.stored);
      info.write_Adobe_marker = c.adobeMarker;
      // Full-resolution colour, so that no upsampling blends the patches' edges.
      for (int i = 0; i < info.num_components; ++i)
        info.comp_info[i].h_samp_factor = info.comp_info[i].v_samp_factor = 1;
    }));
    const auto image = JpegCodec::read(path);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 32);
    ASSERT_EQ(image->height, 32);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        const Ink& ink = patches[(y / 16) * 2 + x / 16];
        const uint8_t* p = image->pixel(x, y);
        SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
        EXPECT_NEAR(p[0], ink.r, 2);
        EXPECT_NEAR(p[1], ink.g, 2);
        EXPECT_NEAR(p[2], ink.b, 2);
      }
    const auto decoded = platform::ImageDecoder::read(path);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pixels, image->pixels);
    std::remove(path.c_str());
  }
}

TEST(ImageCodecs, RefuseEmptyImagesAndForeignFiles) {
  const std::string path = tempPath("bad");
  EXPECT_FALSE(writeFile(path, [&](FILE* f) { return PngCodec::write(RgbImage(), f); }));
  EXPECT_FALSE(writeFile(path, [&](FILE* f) { return JpegCodec::write(RgbImage(), f, 0.8); }));
  RgbImage mismatched(4, 4);
  // A 4 x 4 picture needs 48 bytes, so its size and its pixel data now disagree.
  mismatched.pixels.resize(5);
  EXPECT_FALSE(writeFile(path, [&](FILE* f) { return PngCodec::write(mismatched, f); }));

  // The temporary stream closes at the end of the statement, so the text is on file before the
  // reads below.
  std::ofstream(path) << "not an image at all";
  EXPECT_FALSE(PngCodec::read(path));
  EXPECT_FALSE(JpegCodec::read(path));
  EXPECT_FALSE(PngCodec::read(tempPath("absent")));
  EXPECT_FALSE(JpegCodec::read(tempPath("absent")));

  // A PNG cut short fails to read instead of returning a partial image.
  const RgbImage image = noise(50, 50);
  ASSERT_TRUE(writeFile(path, [&](FILE* f) { return PngCodec::write(image, f); }));
  // Noise hardly compresses, so half the file still holds the header but loses much of the pixel
  // data; the refusal has to come from the missing data, not from the signature.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  EXPECT_FALSE(PngCodec::read(path));
  std::remove(path.c_str());
}

}  // namespace
