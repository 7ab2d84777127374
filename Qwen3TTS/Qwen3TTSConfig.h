#pragma once
// Hyper-parameters of the synthesiser's networks, with the built-in defaults of the 8-bit 0.6B model
// and the named presets; the whole configuration for a model size and bit width.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tensor::nn {
struct DecoderBlockSpec;
}

namespace qwen3tts {

enum class TTSModelSize { small, large };

struct TTSModelSizes {
  // large when the id contains "1.7B" or "1.7b".
  static TTSModelSize detect(const std::string& repositoryId);
  // 8 for "8bit"/"8-bit", else 0 for "bf16"/"fp16"/"fp32", else 4 (case-insensitive).
  static int detectBits(const std::string& repositoryId);
};

struct TalkerConfig {
  int64_t hiddenSize = 1024;
  int64_t numLayers = 28;
  int64_t numHeads = 16;
  int64_t numKVHeads = 8;
  int64_t headDim = 128;
  int64_t intermediateSize = 3072;
  float ropeTheta = 1000000.0f;
  std::vector<int64_t> mropeSections{24, 20, 20};
  float rmsNormEps = 1e-6f;
  int64_t textVocabSize = 151936;
  int64_t textHiddenSize = 2048;
  int64_t codecVocabSize = 3072;
  int64_t groupSize = 64;
  int64_t bits = 8;

  // The sizes of its decoder layers as the decoder block takes them.
  tensor::nn::DecoderBlockSpec blockSpec() const;

  static TalkerConfig base06B() { return {}; }
  static TalkerConfig small8bit() { return {}; }
  static TalkerConfig smallBf16();
  static TalkerConfig large();
  static TalkerConfig largeBf16() { return large(); }
  static TalkerConfig large8bit();
  bool operator==(const TalkerConfig&) const = default;
};

struct CodePredictorConfig {
  int64_t hiddenSize = 1024;
  int64_t embeddingDim = 1024;
  int64_t numLayers = 5;
  int64_t numHeads = 16;
  int64_t numKVHeads = 8;
  int64_t headDim = 128;
  int64_t intermediateSize = 3072;
  float ropeTheta = 1000000.0f;
  float rmsNormEps = 1e-6f;
  int64_t vocabSize = 2048;
  int64_t numCodeGroups = 16;
  int64_t groupSize = 64;
  int64_t bits = 8;

  bool needsProjection() const { return hiddenSize != embeddingDim; }
  // The sizes of its decoder layers as the decoder block takes them.
  tensor::nn::DecoderBlockSpec blockSpec() const;
  static CodePredictorConfig small8bit() { return {}; }
  static CodePredictorConfig smallBf16();
  static CodePredictorConfig large();
  static CodePredictorConfig largeBf16() { return large(); }
  static CodePredictorConfig large8bit();
  bool operator==(const CodePredictorConfig&) const = default;
};

struct SpeechTokenizerDecoderConfig {
  int64_t latentDim = 1024;
  int64_t decoderDim = 1536;
  int64_t hiddenSize = 512;
  int64_t numHeads = 16;
  int64_t numKVHeads = 16;
  int64_t headDim = 64;
  int64_t numLayers = 8;
  std::vector<int64_t> upsampleRates{8, 5, 4, 3};
  std::vector<int64_t> upsamplingRatios{2, 2};
  int64_t numQuantizers = 16;
  int64_t semanticCodebookSize = 2048;
  int64_t acousticCodebookSize = 2048;
  int64_t codebookDim = 256;  // width of one codebook entry
  // Width the quantizer projects to and the convolution after it reads (config.json's
  // "codebook_dim", twice an entry's width in the release).
  int64_t quantizerDim = 512;
  int64_t intermediateSize = 1024;  // hidden width of the codec transformer's gated MLP
  int64_t slidingWindow = 72;
  int64_t sampleRate = 24000;
  double frameRate = 12.5;
  float rmsNormEps = 1e-8f;
  bool operator==(const SpeechTokenizerDecoderConfig&) const = default;
};

struct Qwen3TTSConfig {
  TalkerConfig talker;
  CodePredictorConfig codePredictor;
  SpeechTokenizerDecoderConfig speechTokenizerDecoder;

  static Qwen3TTSConfig base06B() { return {}; }
  static Qwen3TTSConfig config(TTSModelSize size, int64_t bits);
  bool operator==(const Qwen3TTSConfig&) const = default;
};

// The JSON form: keys are the field names; reading requires every key (throws nlohmann's errors),
// except the codec's quantizerDim and intermediateSize, which records written before they were
// fields lack: those had hiddenSize and 2 × hiddenSize there.
void to_json(nlohmann::json& j, const TalkerConfig& c);
void from_json(const nlohmann::json& j, TalkerConfig& c);
void to_json(nlohmann::json& j, const CodePredictorConfig& c);
void from_json(const nlohmann::json& j, CodePredictorConfig& c);
void to_json(nlohmann::json& j, const SpeechTokenizerDecoderConfig& c);
void from_json(const nlohmann::json& j, SpeechTokenizerDecoderConfig& c);
void to_json(nlohmann::json& j, const Qwen3TTSConfig& c);
void from_json(const nlohmann::json& j, Qwen3TTSConfig& c);

}  // namespace qwen3tts
