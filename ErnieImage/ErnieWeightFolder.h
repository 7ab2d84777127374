#pragma once
// One weight folder of the model directory: its safetensors shards loaded (memory-mapped, in their
// stored dtypes) into a map from key to tensor, from which a network takes what it needs.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ErnieImage/ErnieLayers.h"
#include "Tensor/Array.h"
#include "Tensor/NN/ConvWeights.h"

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
  // The same for a tensor that must have `shape`; ErnieError::badWeights "<name>: <key> has shape
  // [..], expected [..]" otherwise.
  tensor::Array take(const std::string& key, const tensor::Shape& shape);
  // Removes and returns the tensor under `key` when present.
  tensor::Array takeIfPresent(const std::string& key);
  bool has(const std::string& key) const { return arrays.count(key) != 0; }

  // The possibly quantized layer under `key` (".weight", optional ".bias", ".scales", ".biases"),
  // of `inputDims` inputs and, when outputDims is not negative, that many outputs.
  ErnieLinear linear(const std::string& key, int64_t inputDims, int64_t outputDims = -1);
  ErnieEmbedding embedding(const std::string& key, int64_t dims);

  // The kernel stored under `key` of a kernel x kernel convolution with `in` inputs (and `out`
  // outputs; any number when negative), channels-last [out, kernel, kernel, in] as the networks
  // run it. Files keep it so or in PyTorch order [out, in, kernel, kernel], which is reordered; the
  // shape against `in` and `kernel` tells which. A shape that fits both orders is refused, and one
  // that fits neither is reported in the order the file keeps.
  tensor::Array convWeight(const std::string& key, int64_t in, int64_t kernel, int64_t out = -1);
  // The same for a kernel already taken from the folder.
  tensor::Array orientConv(const std::string& key, const tensor::Array& stored, int64_t in, int64_t kernel,
                           int64_t out = -1);

  // (bits, group size) of a packed weight with its scales for `inputDims` inputs.
  static std::pair<int, int> quantization(const std::string& key, const tensor::Shape& weight,
                                          const tensor::Shape& scales, int64_t inputDims);

  // Tensors not taken yet, by key without the prefix.
  std::map<std::string, tensor::Array> arrays;
  std::string name;
  // The order of the kernels read so far (the first one's), in which a misfit is reported.
  std::optional<tensor::nn::ConvOrder> convOrder;
};

// "[4096, 384]"
std::string shapeText(const tensor::Shape& shape);

}  // namespace ernie
