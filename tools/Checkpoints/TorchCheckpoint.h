#pragma once
// PyTorch checkpoint files (the zip format of torch.save): the state dictionary's tensors by name,
// read in place from the mapped file, and a writer of such files for the tests.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Tensor/Array.h"

namespace checkpoints {

// Every tensor of the (possibly nested) dictionary, with nested keys joined by ".". Float64 tensors
// arrive as float32. Throws ConversionError::badFile.
std::map<std::string, tensor::Array> loadTorchStateDict(const std::string& path);

// A zip checkpoint of an ordered state dictionary (float32, float16, bfloat16, int32 or int64).
void saveTorchStateDict(const std::string& path, const std::vector<std::pair<std::string, tensor::Array>>& tensors);

}  // namespace checkpoints
