#pragma once
// Writes speech-model bundles with random weights in the layout of the public checkpoints: a
// "talker" folder (config.json, vocab.json, merges.txt, model.safetensors with the talker, code
// predictor and speaker encoder), a "tokenizer" folder (the codec's safetensors) and a "voices"
// folder with one reference voice.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Qwen3TTS/CodePredictor.h"
#include "Qwen3TTS/Qwen3TTSConfig.h"
#include "Qwen3TTS/SpeakerEncoder.h"
#include "Qwen3TTS/SpeechTokenizerDecoder.h"
#include "Qwen3TTS/SpeechTokenizerEncoder.h"
#include "Qwen3TTS/Talker.h"

namespace qwen3tts::demo {

struct DemoBundleOptions {
  // The talker keeps the 0.6B hidden width (config.json allows no other); everything else is small.
  int64_t talkerLayers = 1, talkerHeads = 2, talkerKVHeads = 1, talkerHeadDim = 16, talkerIntermediate = 64;
  int64_t textHiddenSize = 32;
  int64_t predictorHidden = 32, predictorLayers = 1, predictorHeads = 2, predictorKVHeads = 1, predictorHeadDim = 16;
  int64_t predictorIntermediate = 64, predictorVocab = 64;
  int bits = 0;         // 0 (float), 4 or 8: the talker's and code predictor's linear layers packed
  int groupSize = 32;   // quantization group size written to config.json
  bool endSoon = true;  // shape the weights so that end of speech is likely after a few frames
  // The codec's tensors are written at these widths; absent, the tokenizer folder holds only an
  // output offset and the codec keeps its seeded initial values.
  std::optional<SpeechTokenizerDecoderConfig> decoder;
  std::optional<MimiEncoderConfig> encoder;
  uint64_t seed = 7;
  double voiceSeconds = 1.0;  // length of the reference voice "woman-1"
};

// The configuration that loading the bundle resolves (with `decoder` as the codec configuration).
Qwen3TTSConfig demoConfig(const DemoBundleOptions& options);
// The small text vocabulary of the demo tokenizer: byte characters plus a few merges.
void writeTokenizerFiles(const std::filesystem::path& folder);
void writeDemoBundle(const std::filesystem::path& dir, const DemoBundleOptions& options = {});

// The public checkpoint names of the networks' parameters (float layers).
std::map<std::string, tensor::Array> talkerCheckpoint(const TalkerModel& talker, const CodePredictorModel& predictor);
std::map<std::string, tensor::Array> speakerEncoderCheckpoint(const SpeakerEncoder& encoder);
std::map<std::string, tensor::Array> decoderCheckpoint(const SpeechTokenizerDecoder& decoder);
std::map<std::string, tensor::Array> encoderCheckpoint(const SpeechTokenizerEncoder& encoder);
// Replaces every "<prefix>.weight" of a linear layer in `tensors` with its packed form.
void packLinearLayers(std::map<std::string, tensor::Array>& tensors, const std::vector<std::string>& prefixes,
                      int groupSize, int bits);

}  // namespace qwen3tts::demo
