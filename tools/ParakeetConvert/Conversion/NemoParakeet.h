#pragma once
// The public Parakeet-TDT checkpoint (.nemo: model_config.yaml, model_weights.ckpt and the
// SentencePiece tokenizer) turned into the contents of a Parakeet model folder. The key renames
// are one table; every checkpoint tensor is either converted or on the list of tensors the
// runtime does not need, and every network weight must be found.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "AudioCommon/SentencePieceModel.h"
#include "ParakeetASR/ParakeetBundle.h"
#include "Tensor/Array.h"
#include "tools/Checkpoints/ConversionError.h"

namespace parakeet::convert {

// A checkpoint the converter cannot take throws it with kind refused: the message says what is wrong.
using checkpoints::ConversionError;

struct Conversion {
  ParakeetBundleContents contents;
  int64_t converted = 0;             // checkpoint tensors written
  std::vector<std::string> ignored;  // checkpoint tensors the runtime does not need
};

// From the three parts of the checkpoint.
Conversion convertParakeet(const std::string& yamlText, const std::map<std::string, tensor::Array>& stateDict,
                           const audio::SentencePieceModel& tokenizer);

// From a .nemo file; `scratch` receives the archive's files while they are read (and is removed).
// Failures of reading a member name it inside the .nemo file ("<file>.nemo: model_weights.ckpt: …").
Conversion convertNemo(const std::filesystem::path& nemo, const std::filesystem::path& scratch);

// The whole conversion into the model folder `output`, which is replaced in one step at the end
// (an earlier model there stays whole until then). The archive is unpacked into a hidden scratch
// folder beside it; what a killed run left of either is removed by the next run. The tensors are
// converted and written one at a time: the conversion returned holds no weights.
Conversion convertNemoFile(const std::filesystem::path& nemo, const std::filesystem::path& output);

// The printed summary of a conversion.
std::string summary(const Conversion& conversion);

}  // namespace parakeet::convert
