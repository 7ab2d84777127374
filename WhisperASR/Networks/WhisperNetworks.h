#pragma once
// The Whisper networks as kinds of the compiled-model runtime, with the features their folders
// declare (D = decoder layers × width, L = cache positions):
//   mel:     "audio" float16 [480000] -> "melspectrogram_features" float16 [1, mel bins, 1, 3000]
//   encoder: "melspectrogram_features" -> "encoder_output_embeds" float16 [1, 2 × decoder layers,
//            1500, width]: the decoder layers' cross-attention keys and values of the audio
//   decoder: "input_ids", "cache_length" int32 [1]; "key_cache", "value_cache" float16
//            [1, D, 1, L]; "kv_cache_update_mask", "decoder_key_padding_mask" float16 [1, L];
//            "encoder_output_embeds" -> "logits" float16 [1, 1, vocabulary], "key_cache_updates",
//            "value_cache_updates" float16 [1, D, 1, 1]
//   prefill: a table of the prompt's cache rows (WhisperPrefillTable.h)
#include "AudioCommon/CoreML/MLModelDescription.h"
#include "WhisperASR/Networks/WhisperSizes.h"

namespace whisper {

inline constexpr const char* kMelKind = "whisper-mel";
inline constexpr const char* kEncoderKind = "whisper-encoder";
inline constexpr const char* kDecoderKind = "whisper-decoder";
inline constexpr int64_t kWindowSamples = 480000;

void registerWhisperNetworks();

audio::ml::MLModelDescription melDescription(const WhisperSizes& sizes);
audio::ml::MLModelDescription encoderDescription(const WhisperSizes& sizes);
audio::ml::MLModelDescription decoderDescription(const WhisperSizes& sizes);

}  // namespace whisper
