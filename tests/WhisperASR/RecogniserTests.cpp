// The Whisper recogniser on a tiny converted model.
#include <gtest/gtest.h>

#include <random>

#include "WhisperASR/WhisperASRModel.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/WhisperASR/TinyWhisper.h"

namespace fs = std::filesystem;

TEST(WhisperRecogniser, TranscribesDeterministicallyOnATinyModel) {
  fixtures::TempDir dir;
  testwhisper::writeConvertedModel(dir.path() / "tiny");
  auto model = whisper::WhisperASRModel::fromPretrained("tiny", dir.path() / "tiny", true);
  std::mt19937 gen(1);
  std::normal_distribution<float> d(0, 0.1f);
  std::vector<float> audio(16000 * 3);
  for (auto& v : audio) v = d(gen);
  const auto a = model->transcribeWithLanguageAsync(audio, 16000, std::nullopt);
  const auto b = model->transcribeWithLanguageAsync(audio, 16000, std::nullopt);
  EXPECT_EQ(a.text, b.text);
  ASSERT_TRUE(a.language);
  std::printf("text '%s' language %s\n", a.text.c_str(), a.language->c_str());
}
