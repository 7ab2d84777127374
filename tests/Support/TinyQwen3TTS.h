#pragma once
// Small configurations of the speech networks for the tests, and a folder of their own.

#include <filesystem>
#include <random>
#include <string>

#include "Qwen3TTS/Qwen3TTSConfig.h"
#include "Qwen3TTS/SpeechTokenizerEncoder.h"
#include "tools/Qwen3TTSDemoModel/DemoBundle.h"

namespace tiny {

inline qwen3tts::TalkerConfig talker() {
  qwen3tts::TalkerConfig c;
  c.hiddenSize = 32;
  c.numLayers = 2;
  c.numHeads = 4;
  c.numKVHeads = 2;
  c.headDim = 8;
  c.intermediateSize = 48;
  c.textVocabSize = 300;
  c.textHiddenSize = 16;
  c.codecVocabSize = 3072;
  c.bits = 0;
  return c;
}

inline qwen3tts::CodePredictorConfig predictor(int64_t embeddingDim = 32) {
  qwen3tts::CodePredictorConfig c;
  c.hiddenSize = 32;
  c.embeddingDim = embeddingDim;
  c.numLayers = 2;
  c.numHeads = 4;
  c.numKVHeads = 2;
  c.headDim = 8;
  c.intermediateSize = 48;
  c.vocabSize = 64;
  c.numCodeGroups = 16;
  c.bits = 0;
  return c;
}

// The demo writer's codec widths (the 1920-samples-per-frame strides at a few channels), with two
// transformer layers so that layer order matters.
inline qwen3tts::SpeechTokenizerDecoderConfig decoder() {
  qwen3tts::SpeechTokenizerDecoderConfig c = qwen3tts::demo::smallDecoder();
  c.numLayers = 2;
  return c;
}

inline qwen3tts::MimiEncoderConfig encoder() {
  qwen3tts::MimiEncoderConfig c = qwen3tts::demo::smallEncoder();
  c.numLayers = 2;
  return c;
}

inline qwen3tts::demo::DemoBundleOptions bundleOptions() {
  qwen3tts::demo::DemoBundleOptions o;
  o.decoder = decoder();
  return o;
}

// A fresh folder under the test's temporary directory.
inline std::filesystem::path freshFolder(const std::string& name) {
  static std::mt19937_64 rng(std::random_device{}());
  const auto dir = std::filesystem::temp_directory_path() / ("qwen3tts-" + name + "-" + std::to_string(rng()));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace tiny
