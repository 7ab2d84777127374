#pragma once
// A fresh folder per test, removed afterwards, with helpers to write the small files the tests need.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Flux2Core/Utils/Flux2Error.h"
#include "Platform/Image/JpegCodec.h"
#include "Platform/Image/PngCodec.h"

namespace flux2::testing {

class TrainingFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root = std::filesystem::temp_directory_path() /
           ("sv-training-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  static void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Whether `run` throws the error of a training file that cannot be written or read.
  template <class F>
  static bool failsOnTrainingFile(F&& run) {
    try {
      run();
    } catch (const Flux2Error& e) {
      return e.kind() == Flux2Error::Kind::trainingFileFailed;
    }
    return false;
  }

  // An image whose pixel (x, y) is (x·7, y·5, value) so that crops can be told apart.
  static platform::RgbImage pattern(int width, int height, uint8_t value = 100) {
    platform::RgbImage image(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        uint8_t* p = image.pixel(x, y);
        p[0] = uint8_t(x * 7);
        p[1] = uint8_t(y * 5);
        p[2] = value;
      }
    return image;
  }
  static void writePng(const std::filesystem::path& path, const platform::RgbImage& image) {
    std::filesystem::create_directories(path.parent_path());
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(platform::PngCodec::write(image, file));
    std::fclose(file);
  }
  static void writeJpeg(const std::filesystem::path& path, const platform::RgbImage& image) {
    std::filesystem::create_directories(path.parent_path());
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(platform::JpegCodec::write(image, file, 0.9));
    std::fclose(file);
  }

  std::filesystem::path root;
};

}  // namespace flux2::testing
