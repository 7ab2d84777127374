#pragma once
// One weight folder of the model directory: its safetensors shards loaded (memory-mapped, in their
// stored dtypes) into a map from key to tensor, from which a network takes what it needs.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ErnieImage/ErnieLayers.h"
#include "Tensor/Array.h"

namespace ernie {

class ErnieWeightFolder {
 public:
  // The folder's shard files in load order: the sorted file names of the index's "weight_map" when
  // the index is usable, else every "*.safetensors" of the folder in name order. Throws
  // ErnieError::missing(folder name) when that gives nothing (an empty index map gives an empty list),
  // and ErnieError::badWeights when the index names a file outside the folder.
  static std::vector<std::string> files(const std::string& folder);

  // Loads every shard; keeps the tensors whose keys begin with `prefix`, under the key without it.
  ErnieWeightFolder(const std::string& folder, const std::string& prefix);
  // Tensors already in memory, under the given folder name (for building networks without files).
  ErnieWeightFolder(std::map<std::string, tensor::Array> tensors, std::string folderName)
      : arrays(std::move(tensors)), name(std::move(folderName)) {}

  // Removes and returns the tensor under `key`; ErnieError::badWeights "<name>: no <key>" when absent.
  tensor::Array take(const std::string& key);
  // Removes and returns the tensor under `key` when present.
  tensor::Array takeIfPresent(const std::string& key);
  bool has(const std::string& key) const { return arrays.count(key) != 0; }

  // The possibly quantized layer under `key` (".weight", optional ".bias", ".scales", ".biases").
  ErnieLinear linear(const std::string& key, int64_t inputDims);
  ErnieEmbedding embedding(const std::string& key, int64_t dims);

  // (bits, group size) of a packed weight with its scales for `inputDims` inputs.
  static std::pair<int, int> quantization(const std::string& key, const tensor::Shape& weight,
                                          const tensor::Shape& scales, int64_t inputDims);

  // Tensors not taken yet, by key without the prefix.
  std::map<std::string, tensor::Array> arrays;
  std::string name;
};

// "[4096, 384]"
std::string shapeText(const tensor::Shape& shape);

}  // namespace ernie
