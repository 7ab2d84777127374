#pragma once
// A public Whisper checkpoint folder (one set of weights: the files of "model.safetensors.index.json",
// else "model.safetensors", else one complete shard series; "config.json",
// "generation_config.json", "tokenizer.json", "tokenizer_config.json") turned into a Whisper
// model folder of the runtime: "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc" (with the
// decoder layers' cross-attention keys and values), "TextDecoder.mlmodelc" and the three JSON files.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Tensor/NN/Module.h"
#include "WhisperASR/Networks/WhisperSizes.h"
#include "tools/Checkpoints/ConversionError.h"

namespace whisper::convert {

// A checkpoint the converter cannot take throws it with kind refused: the message says what is wrong.
using checkpoints::ConversionError;

struct Conversion {
  WhisperSizes sizes;
  // The runtime's tensors, lazy over the checkpoint's; empty once convertFolder has written them.
  tensor::nn::Parameters encoder, decoder;
  int64_t converted = 0;
  std::vector<std::string> ignored;
  // convertFolder: which weight files were read, and the folder's other weight files.
  std::string weightsRead;
  std::vector<std::string> weightFilesNotRead;
};

Conversion convertWhisper(const nlohmann::json& config, const std::map<std::string, tensor::Array>& weights);
// Reads the checkpoint folder, converts and writes `output`, a tensor at a time.
Conversion convertFolder(const std::filesystem::path& checkpoint, const std::filesystem::path& output);
std::string summary(const Conversion& conversion);

}  // namespace whisper::convert
