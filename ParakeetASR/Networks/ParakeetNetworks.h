#pragma once
// The three Parakeet networks as kinds of the compiled-model runtime, with the features each
// folder declares:
//   encoder: "mel" float16 [1, mel bins, 1 … max frames], "length" int32 [1] ->
//            "encoded" float16 [1, T', dModel], "encoded_length" int32 [1]
//   decoder: "token" int32 [1, 1], "h", "c" float16 [layers, 1, hidden] ->
//            "decoder_output" float16 [1, 1, hidden], "h_out", "c_out" float16 [layers, 1, hidden]
//   joint:   "encoder_output" float16 [1, 1, encoder width], "decoder_output" float16 [1, 1, hidden] ->
//            "token_logits" float16 [1, 1, vocab + 1], "duration_logits" float16 [1, 1, durations]
#include "AudioCommon/CoreML/MLModelDescription.h"
#include "ParakeetASR/Networks/ParakeetNetworkSizes.h"

namespace parakeet {

inline constexpr const char* kEncoderKind = "parakeet-tdt-encoder";
inline constexpr const char* kPredictionKind = "parakeet-tdt-prediction";
inline constexpr const char* kJointKind = "parakeet-tdt-joint";

// Makes the three kinds known to the runtime; safe to call any number of times.
void registerParakeetNetworks();

audio::ml::MLModelDescription encoderDescription(const EncoderSizes& sizes);
audio::ml::MLModelDescription predictionDescription(const DecoderSizes& sizes);
audio::ml::MLModelDescription jointDescription(const JointSizes& sizes);

}  // namespace parakeet
