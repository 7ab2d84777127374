#pragma once
// The public Qwen3-TTS download turned into the audio engine's "qwen3-tts" folder. The download is
// a model folder ("config.json", "vocab.json", "merges.txt", "tokenizer_config.json" and the
// safetensors of the talker, code predictor and speaker encoder) and a speech-tokenizer folder
// (the codec's safetensors and its "config.json"), shipped as the model folder's
// "speech_tokenizer/" or on its own. The engine's folder holds them as "talker/" and "tokenizer/"
// (with the record of the codec's sizes) beside "voices/", empty in a first conversion.
//
// Every tensor the engine's networks read must be in the download with the shape its
// configuration implies; nothing is written before all of them are found.
#include <filesystem>
#include <string>
#include <vector>

#include "Qwen3TTS/CodecConfiguration.h"
#include "Qwen3TTS/Qwen3TTSConfig.h"
#include "tools/Checkpoints/ConversionError.h"

namespace qwen3tts::convert {

// A checkpoint the converter cannot take throws it with kind refused: the message says what is wrong.
using checkpoints::ConversionError;

struct Conversion {
  Qwen3TTSConfig config;
  CodecSizes codec;
  int64_t modelTensors = 0, codecTensors = 0;  // checked and carried over
  std::vector<std::string> ignored;            // in the download, read by no network
};

// Checks both folders without writing anything.
Conversion check(const std::filesystem::path& modelFolder, const std::filesystem::path& speechTokenizerFolder);
// Checks, then writes `output` whole or not at all: the files behind any links, copied, except
// weights that are blobs of the download's own hub cache, hard-linked where the file system allows.
// An earlier conversion there is replaced, keeping the voices a user put into it; another folder
// that is not empty is refused.
Conversion convertFolder(const std::filesystem::path& modelFolder, const std::filesystem::path& speechTokenizerFolder,
                         const std::filesystem::path& output);
std::string summary(const Conversion& conversion);

}  // namespace qwen3tts::convert
