#pragma once
// What a checkpoint of the speech networks holds: every parameter under its public tensor name, in
// the layout the weight loader reads (convolutions [out, in, kernel], transposed convolutions [in,
// out, kernel], scale vectors flat, codebooks as summed entries with their usage counts). Writers
// of checkpoints and checks of downloaded ones take the names and shapes from here.

#include <map>
#include <string>

#include "Qwen3TTS/CodePredictor.h"
#include "Qwen3TTS/SpeakerEncoder.h"
#include "Qwen3TTS/SpeechTokenizerDecoder.h"
#include "Qwen3TTS/SpeechTokenizerEncoder.h"
#include "Qwen3TTS/Talker.h"

namespace qwen3tts {

struct CheckpointLayout {
  using Tensors = std::map<std::string, tensor::Array>;
  // Float layers only: the packed form of quantized layers is the quantizer's.
  static Tensors talker(const TalkerModel& talker, const CodePredictorModel& predictor);
  static Tensors speakerEncoder(const SpeakerEncoder& encoder);
  static Tensors decoder(const SpeechTokenizerDecoder& decoder);
  static Tensors encoder(const SpeechTokenizerEncoder& encoder);
};

}  // namespace qwen3tts
