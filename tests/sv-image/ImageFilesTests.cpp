/*
 * Exercises the PNG and JPEG writers on real files. Tests write generated pixels into a folder
 * made fresh for each of them, then read the result back through the platform codecs or look at
 * what the folder holds. Failures are provoked through the file system or the input: a missing
 * folder, a directory in the way, an empty image. A PNG failure must surface as an exception, a
 * JPEG failure must pass unnoticed.
 */
#include "sv-image/ImageFiles.h"

#include "Platform/Image/JpegCodec.h"
#include "Platform/Image/PngCodec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;
using platform::RgbImage;

namespace {

RgbImage pattern(int width, int height, uint8_t seed) {
  RgbImage image(width, height);
  // The cast wraps modulo 256: with seed 1, index 36 gives 253 and index 37 gives 4. Two different
  // seeds therefore differ in every byte.
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = uint8_t(i * 7 + seed);
  return image;
}

class ImageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; tests within one process
    // share the name, hence the removal before creation.
    folder = fs::path(::testing::TempDir()) / ("sv-image-files-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  std::string path(const std::string& name) const { return (folder / name).string(); }
  fs::path folder;
};

TEST_F(ImageFilesTest, PngReplacesTheTargetAsAWhole) {
  const std::string out = path("out.png");
  svimage::writePNG(pattern(5, 3, 1), out);
  // Both size and seed differ from the first image, so anything left of it would show.
  const auto second = pattern(9, 4, 2);
  svimage::writePNG(second, out);
  const auto read = platform::PngCodec::read(out);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->width, 9);
  EXPECT_EQ(read->height, 4);
  EXPECT_EQ(read->pixels, second.pixels);
  EXPECT_FALSE(fs::exists(out + ".tmp"));
  // Counting entries also catches a leftover temporary under some other name.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(ImageFilesTest, TemporaryNameIsTheWholeTargetPlusTmp) {
  // A folder in the temporary file's place makes the write fail at that very name.
  const std::string out = path("noextension");
  fs::create_directory(out + ".tmp");
  try {
    svimage::writePNG(pattern(2, 2, 0), out);
    FAIL() << "expected an error";
  } catch (const svimage::EngineError& error) {
    EXPECT_EQ(error.code(), 1);
  }
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ImageFilesTest, PngErrorsCarryTheirCodes) {
  struct Case {
    std::string path;
    RgbImage image;
    int code;
    std::string detail;  // the file and the reason after the domain's text
  };
  // The text names the target the caller gave; the temporary only when a folder holds its name.
  fs::create_directory(path("blocked.png.tmp"));
  // Code 1 stands for a target that cannot be written, 2 for an image that cannot be encoded. The
  // third path holds a NUL byte, which the message must show escaped as \0.
  const std::vector<Case> cases = {
      {path("missing/folder/x.png"), pattern(2, 2, 0), 1, path("missing/folder/x.png: No such file or directory")},
      {path("blocked.png"), pattern(2, 2, 0), 1, path("blocked.png: ") + path("blocked.png.tmp: Is a directory")},
      {path("x") + std::string(1, '\0') + "y.png", pattern(2, 2, 0), 1, path("x\\0y.png: not a file name")},
      {path("empty.png"), RgbImage(), 2, path("empty.png: encoding failed")},
  };
  for (const auto& c : cases) {
    try {
      svimage::writePNG(c.image, c.path);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const svimage::EngineError& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(std::string(error.what()), "The operation couldn\u2019t be completed. (sv-image error " +
                                               std::to_string(c.code) + ".) " + c.detail);
    }
  }
  // A path cut at its NUL byte would have left one of these two names behind.
  EXPECT_FALSE(fs::exists(path("x")));
  EXPECT_FALSE(fs::exists(path("x.tmp")));
}

TEST_F(ImageFilesTest, FailedReplaceIsASystemError) {
  const std::string out = path("taken");
  // The temporary's name is free here, so the failure comes from putting a file where a directory
  // stands.
  fs::create_directories(out + "/child");
  EXPECT_THROW(svimage::writePNG(pattern(2, 2, 0), out), std::system_error);
  EXPECT_TRUE(fs::is_directory(out + "/child"));
}

TEST_F(ImageFilesTest, JpegIsWrittenAtGoodQualityAndFailuresAreSilent) {
  const std::string preview = path("p.jpg");
  RgbImage flat(32, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      uint8_t* p = flat.pixel(x, y);
      // Green climbs by 4 per column, from 0 to 124; so smooth a picture loses little in JPEG.
      p[0] = 200, p[1] = uint8_t(x * 4), p[2] = 30;
    }
  svimage::writeJPEG(flat, preview);
  const auto read = platform::JpegCodec::read(preview);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->width, 32);
  EXPECT_EQ(read->height, 16);
  int worst = 0;
  for (size_t i = 0; i < flat.pixels.size(); ++i)
    worst = std::max(worst, std::abs(int(read->pixels[i]) - int(flat.pixels[i])));
  // JPEG is lossy, so the largest error of any single channel value is bounded instead of asking
  // for equality.
  EXPECT_LE(worst, 24);
  EXPECT_FALSE(fs::exists(preview + ".tmp"));

  EXPECT_NO_THROW(svimage::writeJPEG(flat, path("no/folder/p.jpg")));
  EXPECT_NO_THROW(svimage::writeJPEG(RgbImage(), path("empty.jpg")));
  EXPECT_FALSE(fs::exists(path("empty.jpg")));
}

TEST_F(ImageFilesTest, PngOverAPreviewAtTheSamePath) {
  const std::string out = path("same.png");
  // Leaves JPEG data under the .png name, which the PNG write must replace completely for the PNG
  // reader to accept the file.
  svimage::writeJPEG(pattern(4, 4, 3), out);
  svimage::writePNG(pattern(4, 4, 4), out);
  const auto read = platform::PngCodec::read(out);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pixels, pattern(4, 4, 4).pixels);
}

}  // namespace
