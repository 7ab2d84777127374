#pragma once
// The key maps of the public checkpoints: which tensor of the talker folder and of the speech-
// tokenizer folder fills which layer. Layers are addressed directly and a tensor no rule reads is
// ignored; the folder loads throw mlxcommon::WeightLoadingError: incompatibleWeights for a tensor of
// another shape than its network's (named, and shaped, as the file holds it), missingRequiredWeight
// when a parameter of the network is left on its placeholder.

#include <filesystem>

#include "MLXCommon/CommonWeightLoader.h"
#include "Qwen3TTS/CodePredictor.h"
#include "Qwen3TTS/SpeakerEncoder.h"
#include "Qwen3TTS/SpeechTokenizerDecoder.h"
#include "Qwen3TTS/SpeechTokenizerEncoder.h"
#include "Qwen3TTS/Talker.h"

namespace qwen3tts {

struct TTSWeightLoader {
  using WeightMap = mlxcommon::WeightMap;

  // castFloat16ToBFloat16: every float16 tensor of the folder arrives as bfloat16.
  static void loadTalkerAndCodePredictorWeights(TalkerModel& talker, CodePredictorModel& codePredictor,
                                                const std::filesystem::path& folder, bool castFloat16ToBFloat16);
  static void loadSpeakerEncoderWeights(SpeakerEncoder& encoder, const std::filesystem::path& folder);
  static void loadSpeechTokenizerDecoderWeights(SpeechTokenizerDecoder& decoder, const std::filesystem::path& folder);
  static void loadSpeechTokenizerEncoderWeights(SpeechTokenizerEncoder& encoder, const std::filesystem::path& folder);

  // The steps, on dictionaries whose talker / code-predictor / speaker-encoder prefix is already cut.
  static void applyTalkerWeights(TalkerModel& talker, const WeightMap& weights);
  static void applyCodePredictorWeights(CodePredictorModel& codePredictor, const WeightMap& weights);
  static void applySpeakerEncoderWeights(SpeakerEncoder& encoder, const WeightMap& weights);
  static void applySpeechTokenizerDecoderWeights(SpeechTokenizerDecoder& decoder, const WeightMap& weights);
  static void applySpeechTokenizerEncoderWeights(SpeechTokenizerEncoder& encoder, const WeightMap& weights);
  static void loadConvNeXtBlockWeights(ConvNeXtBlock& block, const std::string& prefix, const WeightMap& weights);
  static void loadSnakeBetaWeights(SnakeBeta& snake, const std::string& prefix, const WeightMap& weights);
  // A speaker-encoder convolution weight is transposed only when its shape is unambiguously
  // [out, in, kernel] for the layer's [out, kernel, in].
  static void applySpeakerConv1dWeights(tensor::nn::Conv1d& conv, const std::string& prefix, const WeightMap& weights);
  static void loadQuantizerCodebook(VectorQuantizerCodebook& codebook, const std::string& prefix,
                                    const WeightMap& weights);
};

}  // namespace qwen3tts
