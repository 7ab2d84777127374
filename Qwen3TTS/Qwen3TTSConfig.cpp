/*
 * Supplies the built-in model configurations, guesses size and bit width from an identifier
 * string, and converts configurations to and from JSON. The size and bits found by the detectors
 * are the two inputs that Qwen3TTSConfig::config needs to build a full configuration. The talker
 * and code predictor describe their layers through one shared helper, so both get the same kind of
 * block. JSON keys are the member names themselves, and the top-level conversion hands each of its
 * three parts to that part's own overload.
 */
#include "Qwen3TTS/Qwen3TTSConfig.h"

#include <algorithm>
#include <cctype>

#include "Tensor/NN/DecoderBlock.h"

namespace qwen3tts {

namespace {

// The talker's and the code predictor's layers: per-head query and key norms, the fused pieces of
// a step, the modules under their member names.
template <typename Config>
tensor::nn::DecoderBlockSpec speechDecoderSpec(const Config& c) {
  // Works for any type with these six size and norm members. Whatever is not set here, such as the
  // layer count or ropeTheta, is not passed on by this function.
  tensor::nn::DecoderBlockSpec s;
  s.hiddenSize = c.hiddenSize;
  s.numHeads = c.numHeads;
  s.numKVHeads = c.numKVHeads;
  s.headDim = c.headDim;
  s.intermediateSize = c.intermediateSize;
  s.rmsNormEps = c.rmsNormEps;
  s.queryKeyNorms = true;
  s.naming = tensor::nn::DecoderNaming::members;
  return s;
}

}  // namespace

tensor::nn::DecoderBlockSpec TalkerConfig::blockSpec() const { return speechDecoderSpec(*this); }

tensor::nn::DecoderBlockSpec CodePredictorConfig::blockSpec() const { return speechDecoderSpec(*this); }

// Any identifier without "1.7B" or "1.7b", the empty one included, counts as small.
TTSModelSize TTSModelSizes::detect(const std::string& id) {
  return id.find("1.7B") != std::string::npos || id.find("1.7b") != std::string::npos ? TTSModelSize::large
                                                                                      : TTSModelSize::small;
}

// The order of the tests decides: a name with both "bf16" and "8bit" gives 8. A name with no known
// marker gives 4, not 0.
int TTSModelSizes::detectBits(const std::string& id) {
  std::string lower = id;
  // The cast to unsigned char matters, since tolower is undefined for negative char values. The
  // patterns below must be lower case to match.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  auto has = [&](const char* s) { return lower.find(s) != std::string::npos; };
  if (has("8bit") || has("8-bit")) return 8;
  if (has("bf16") || has("fp16") || has("fp32")) return 0;
  return 4;
}

TalkerConfig TalkerConfig::smallBf16() {
  TalkerConfig c;
  c.bits = 0;
  return c;
}

TalkerConfig TalkerConfig::large() {
  TalkerConfig c;
  c.hiddenSize = 2048;
  c.intermediateSize = 6144;
  c.bits = 0;
  return c;
}

// Starts from large(), so a change to its dimensions carries over here.
TalkerConfig TalkerConfig::large8bit() {
  TalkerConfig c = large();
  c.bits = 8;
  return c;
}

CodePredictorConfig CodePredictorConfig::smallBf16() {
  CodePredictorConfig c;
  c.bits = 0;
  return c;
}

CodePredictorConfig CodePredictorConfig::large() {
  CodePredictorConfig c;
  // Equals the large talker's hiddenSize and must change with it; the predictor's own hiddenSize
  // keeps its default.
  c.embeddingDim = 2048;
  c.bits = 0;
  return c;
}

CodePredictorConfig CodePredictorConfig::large8bit() {
  CodePredictorConfig c = large();
  c.bits = 8;
  return c;
}

// Sets only what depends on size and bit width; the speech tokenizer decoder keeps its defaults.
// For large with 8 bits, the talker gets 2048 and 6144, and both parts get 8.
Qwen3TTSConfig Qwen3TTSConfig::config(TTSModelSize size, int64_t bits) {
  Qwen3TTSConfig c;
  const bool large = size == TTSModelSize::large;
  c.talker.hiddenSize = large ? 2048 : 1024;
  c.talker.intermediateSize = large ? 6144 : 3072;
  c.talker.bits = bits;
  // Tied to the talker's width because the predictor's input joins talker hidden states with
  // talker codec embeddings.
  c.codePredictor.embeddingDim = c.talker.hiddenSize;
  c.codePredictor.bits = bits;
  return c;
}

// The member name becomes the key, so renaming a member changes the file format. Both macros
// expect locals named j and c.
#define SV_FIELD(name) j[#name] = c.name
// at() throws when the key is missing, which makes every member read this way mandatory.
#define SV_READ(name) j.at(#name).get_to(c.name)

void to_json(nlohmann::json& j, const TalkerConfig& c) {
  SV_FIELD(hiddenSize), SV_FIELD(numLayers), SV_FIELD(numHeads), SV_FIELD(numKVHeads), SV_FIELD(headDim);
  SV_FIELD(intermediateSize), SV_FIELD(ropeTheta), SV_FIELD(mropeSections), SV_FIELD(rmsNormEps);
  SV_FIELD(textVocabSize), SV_FIELD(textHiddenSize), SV_FIELD(codecVocabSize), SV_FIELD(groupSize), SV_FIELD(bits);
}

// A missing or mistyped key throws midway, leaving the members read before it already overwritten.
void from_json(const nlohmann::json& j, TalkerConfig& c) {
  SV_READ(hiddenSize), SV_READ(numLayers), SV_READ(numHeads), SV_READ(numKVHeads), SV_READ(headDim);
  SV_READ(intermediateSize), SV_READ(ropeTheta), SV_READ(mropeSections), SV_READ(rmsNormEps);
  SV_READ(textVocabSize), SV_READ(textHiddenSize), SV_READ(codecVocabSize), SV_READ(groupSize), SV_READ(bits);
}

void to_json(nlohmann::json& j, const CodePredictorConfig& c) {
  SV_FIELD(hiddenSize), SV_FIELD(embeddingDim), SV_FIELD(numLayers), SV_FIELD(numHeads), SV_FIELD(numKVHeads);
  SV_FIELD(headDim), SV_FIELD(intermediateSize), SV_FIELD(ropeTheta), SV_FIELD(rmsNormEps), SV_FIELD(vocabSize);
  SV_FIELD(numCodeGroups), SV_FIELD(groupSize), SV_FIELD(bits);
}

void from_json(const nlohmann::json& j, CodePredictorConfig& c) {
  SV_READ(hiddenSize), SV_READ(embeddingDim), SV_READ(numLayers), SV_READ(numHeads), SV_READ(numKVHeads);
  SV_READ(headDim), SV_READ(intermediateSize), SV_READ(ropeTheta), SV_READ(rmsNormEps), SV_READ(vocabSize);
  SV_READ(numCodeGroups), SV_READ(groupSize), SV_READ(bits);
}

// Always writes quantizerDim and intermediateSize, so files saved here never need the fallbacks
// used on reading.
void to_json(nlohmann::json& j, const SpeechTokenizerDecoderConfig& c) {
  SV_FIELD(latentDim), SV_FIELD(decoderDim), SV_FIELD(hiddenSize), SV_FIELD(numHeads), SV_FIELD(numKVHeads);
  SV_FIELD(headDim), SV_FIELD(numLayers), SV_FIELD(upsampleRates), SV_FIELD(upsamplingRatios);
  SV_FIELD(numQuantizers), SV_FIELD(semanticCodebookSize), SV_FIELD(acousticCodebookSize), SV_FIELD(codebookDim);
  SV_FIELD(quantizerDim), SV_FIELD(intermediateSize);
  SV_FIELD(slidingWindow), SV_FIELD(sampleRate), SV_FIELD(frameRate), SV_FIELD(rmsNormEps);
}

void from_json(const nlohmann::json& j, SpeechTokenizerDecoderConfig& c) {
  SV_READ(latentDim), SV_READ(decoderDim), SV_READ(hiddenSize), SV_READ(numHeads), SV_READ(numKVHeads);
  SV_READ(headDim), SV_READ(numLayers), SV_READ(upsampleRates), SV_READ(upsamplingRatios);
  SV_READ(numQuantizers), SV_READ(semanticCodebookSize), SV_READ(acousticCodebookSize), SV_READ(codebookDim);
  SV_READ(slidingWindow), SV_READ(sampleRate), SV_READ(frameRate), SV_READ(rmsNormEps);
  // Converted folders of earlier versions: the transformer's width stood for both.
  c.quantizerDim = j.contains("quantizerDim") ? j.at("quantizerDim").get<int64_t>() : c.hiddenSize;
  // Must follow the read of hiddenSize, which the fallback uses: a width of 512 without the key
  // gives 1024. A key that is present with a wrong type still throws.
  c.intermediateSize = j.contains("intermediateSize") ? j.at("intermediateSize").get<int64_t>() : 2 * c.hiddenSize;
}

void to_json(nlohmann::json& j, const Qwen3TTSConfig& c) {
  SV_FIELD(talker), SV_FIELD(codePredictor), SV_FIELD(speechTokenizerDecoder);
}

// All three parts must be present, and each must be complete by its own overload's rules.
void from_json(const nlohmann::json& j, Qwen3TTSConfig& c) {
  SV_READ(talker), SV_READ(codePredictor), SV_READ(speechTokenizerDecoder);
}

#undef SV_FIELD
#undef SV_READ

}  // namespace qwen3tts
