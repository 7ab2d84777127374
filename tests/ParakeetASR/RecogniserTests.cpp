// The recogniser on tiny random models: loading, its errors, length discovery and windowed
// transcription.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "AudioCommon/AudioModelError.h"
#include "ParakeetASR/ParakeetASRModel.h"
#include "tests/ParakeetASR/TinyParakeet.h"

namespace fs = std::filesystem;
using parakeet::ParakeetASRModel;

namespace {

class TempDir {
 public:
  TempDir() {
    path_ =
        fs::temp_directory_path() / ("parakeet-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::vector<float> noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0, 0.1f);
  std::vector<float> out(n);
  for (auto& v : out) v = d(gen);
  return out;
}

}  // namespace

TEST(ParakeetRecogniser, LoadsWarmsUpAndTranscribesDeterministically) {
  TempDir dir;
  testparakeet::writeConvertedModel(dir.path() / "tiny");
  auto model = ParakeetASRModel::fromPretrained("tiny", dir.path() / "tiny", true);
  model->warmUp();
  const auto audio = noise(16000 * 3, 1);
  const std::string a = model->transcribeAudio(audio, 16000, std::nullopt);
  const std::string b = model->transcribeAudio(audio, 16000, std::nullopt);
  EXPECT_EQ(a, b);
  std::printf("text: '%s' confidence %f\n", a.c_str(), model->lastConfidence());
}
