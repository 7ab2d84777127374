// The image libraries' own messages: none for a file that decodes cleanly, and the reason for a
// refused one as a line of the log, never the libraries' own format on standard error.
#include "Platform/Image/ImageDecoder.h"
#include "Platform/Image/JpegCodec.h"
#include "Platform/Image/PngCodec.h"
#include "tests/Platform/Image/LibraryFixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

using platform::ImageDecoder;
using platform::RgbImage;

namespace {

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "image-log-" + std::to_string(getpid()) + "-" + name;
}

std::vector<uint8_t> pattern(int width, int height) {
  std::vector<uint8_t> rgb;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) rgb.insert(rgb.end(), {uint8_t(x * 20), uint8_t(y * 30), uint8_t(x * y)});
  return rgb;
}

bool writeWith(const std::string& path, const std::function<bool(FILE*)>& write) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = write(file);
  return std::fclose(file) == 0 && ok;
}

RgbImage imageOf(int width, int height) {
  RgbImage image(width, height);
  image.pixels = pattern(width, height);
  return image;
}

TEST(ImageLog, ValidFilesGiveNoLineAndRefusedOnesTheLibrarysReasonAsALogLine) {
  struct Case {
    const char* file;
    std::function<bool(const std::string&)> write;
    const char* logged;  // the start of the one line expected; empty: nothing at all
  };
  const Case cases[] = {
      // libpng warns about an interlaced file read without its interlace handling switched on.
      {"interlaced.png",
       [](const std::string& p) { return libraryfixtures::writeInterlacedPng(p, 9, 7, pattern(9, 7)); }, ""},
      {"plain.png",
       [](const std::string& p) {
         return writeWith(p, [](FILE* f) { return platform::PngCodec::write(imageOf(9, 7), f); });
       },
       ""},
      {"progressive.jpg",
       [](const std::string& p) {
         return libraryfixtures::writeJpeg(p, 9, 7, 3, JCS_RGB, pattern(9, 7),
                                           [](jpeg_compress_struct& info) { jpeg_simple_progression(&info); });
       },
       ""},
      {"alpha.tiff", [](const std::string& p) { return libraryfixtures::writeTiffWithExtraSamples(p, 9, 7, 1, 200); },
       ""},
      {"cut.png",
       [](const std::string& p) {
         if (!writeWith(p, [](FILE* f) { return platform::PngCodec::write(imageOf(40, 40), f); })) return false;
         std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
         return true;
       },
       "PlatformImage[png] notice: "},
      {"cut.jpg",
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary) << "\xFF\xD8\xFF\xE0 no more of a JPEG";
         return true;
       },
       "PlatformImage[jpeg] notice: "},
      {"cut.tiff",
       [](const std::string& p) {
         if (!libraryfixtures::writeTiffWithExtraSamples(p, 9, 7, 0, 50)) return false;
         std::filesystem::resize_file(p, 12);
         return true;
       },
       "PlatformImage[tiff] notice: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = tempPath(c.file);
    ASSERT_TRUE(c.write(path));
    std::optional<RgbImage> image;
    const std::string logged = libraryfixtures::standardErrorOf([&] { image = ImageDecoder::read(path); });
    if (*c.logged == '\0') {
      ASSERT_TRUE(image);
      EXPECT_EQ(logged, "");
      // Each pass of the interlaced file lands where it belongs.
      if (std::string(c.file) == "interlaced.png") {
        EXPECT_EQ(image->pixels, pattern(9, 7));
      }
    } else {
      EXPECT_FALSE(image);
      EXPECT_EQ(logged.rfind(c.logged, 0), 0u) << logged;
      EXPECT_EQ(logged.find("libpng"), std::string::npos) << logged;
    }
    std::remove(path.c_str());
  }
}

}  // namespace
