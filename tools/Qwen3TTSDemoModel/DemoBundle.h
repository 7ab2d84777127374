#pragma once
// Writes speech models with random weights in every network, small enough for tests and demos:
// - the engine's bundle: a "talker" folder (config.json, vocab.json, merges.txt,
//   tokenizer_config.json, model.safetensors with the talker, code predictor and speaker encoder),
//   a "tokenizer" folder (the codec decoder's and encoder's safetensors and the record of their
//   sizes) and a "voices" folder with two reference voices, "woman-1" and "man-1";
// - the public download's layout: the model folder's files with the codec in "speech_tokenizer/"
//   beside its config.json, as the checkpoint converter reads them.

#include <filesystem>
#include <map>
#include <string>

#include "Qwen3TTS/CodePredictor.h"
#include "Qwen3TTS/Qwen3TTSConfig.h"
#include "Qwen3TTS/SpeakerEncoder.h"
#include "Qwen3TTS/SpeechTokenizerDecoder.h"
#include "Qwen3TTS/SpeechTokenizerEncoder.h"
#include "Qwen3TTS/Talker.h"

namespace qwen3tts::demo {

// The codec at a few channels; the strides keep 1920 samples per frame.
SpeechTokenizerDecoderConfig smallDecoder();
MimiEncoderConfig smallEncoder();

struct DemoBundleOptions {
  // The talker keeps the 0.6B hidden width (config.json allows no other); everything else is small.
  int64_t talkerLayers = 1, talkerHeads = 2, talkerKVHeads = 1, talkerHeadDim = 16, talkerIntermediate = 64;
  int64_t textHiddenSize = 32;
  int64_t predictorHidden = 32, predictorLayers = 1, predictorHeads = 2, predictorKVHeads = 1, predictorHeadDim = 16;
  int64_t predictorIntermediate = 64, predictorVocab = 64;
  int bits = 0;         // 0 (float), 4 or 8: the talker's and code predictor's linear layers packed
  int groupSize = 32;   // quantization group size written to config.json
  bool endSoon = true;  // shape the weights so that end of speech is likely after a few frames
  SpeechTokenizerDecoderConfig decoder = smallDecoder();
  // Its codebooks hold predictorVocab entries, so that reference codes fit the code predictor.
  MimiEncoderConfig encoder = smallEncoder();
  uint64_t seed = 7;
  double voiceSeconds = 1.0;  // length of the reference voices
};

// The configuration that loading the bundle resolves.
Qwen3TTSConfig demoConfig(const DemoBundleOptions& options);
// The small text vocabulary of the demo tokenizer: byte characters plus a few merges.
void writeTokenizerFiles(const std::filesystem::path& folder);
void writeDemoBundle(const std::filesystem::path& dir, const DemoBundleOptions& options = {});
void writePublicCheckpoint(const std::filesystem::path& dir, const DemoBundleOptions& options = {});

// Replaces every "<prefix>.weight" of a linear layer in `tensors` with its packed form.
void packLinearLayers(std::map<std::string, tensor::Array>& tensors, const std::vector<std::string>& prefixes,
                      int groupSize, int bits);

}  // namespace qwen3tts::demo
