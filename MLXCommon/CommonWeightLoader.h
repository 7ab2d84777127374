#pragma once
// The generic half of checkpoint loading: every safetensors file of a folder as one name → array map,
// and copying tensors from such a map into single layers. An absent tensor leaves the layer's
// current array in place; nothing here checks shapes except the two verifying loads.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "MLXCommon/QuantizedLayers.h"
#include "Tensor/NN/Layers.h"

namespace mlxcommon {

using WeightMap = std::map<std::string, tensor::Array>;

struct CommonWeightLoader {
  static WeightMap loadSafetensors(const std::filesystem::path& file);
  // The folder's one set of "*.safetensors" files (tensor::io::SafetensorsShards::list: the
  // index's, else a single file, else one complete series, else every one; not its sub-folders),
  // in name order, a later file's tensor replacing an earlier one of the same name. With a prefix only the names
  // starting with it are kept, cut off when stripPrefix.
  static WeightMap loadAllSafetensors(const std::filesystem::path& folder,
                                      const std::optional<std::string>& prefix = std::nullopt,
                                      bool stripPrefix = false);

  static void applyLinearWeights(tensor::nn::Linear& layer, const std::string& prefix, const WeightMap& weights);
  static void applyLayerNormWeights(tensor::nn::LayerNorm& layer, const std::string& prefix, const WeightMap& weights);
  static void applyRMSNormWeights(tensor::nn::RMSNorm& layer, const std::string& prefix, const WeightMap& weights);
  static void applyEmbeddingWeights(tensor::nn::Embedding& layer, const std::string& prefix, const WeightMap& weights);
  // transpose: [out, in, kernel] → [out, kernel, in].
  static void applyConv1dWeights(tensor::nn::Conv1d& layer, const std::string& prefix, const WeightMap& weights,
                                 bool transpose);
  // transpose: [in, out, kernel] → [out, kernel, in].
  static void applyConvTransposed1dWeights(tensor::nn::ConvTranspose1d& layer, const std::string& prefix,
                                           const WeightMap& weights, bool transpose);
  // ".scales"/".biases" only when the layer itself is quantized.
  static void applyQuantizedLinearWeights(tensor::nn::Linear& layer, const std::string& prefix,
                                          const WeightMap& weights);
  static void applyQuantizedEmbeddingWeights(PreQuantizedEmbedding& layer, const std::string& prefix,
                                             const WeightMap& weights);
  static void applyMaybeQuantizedLinearWeights(tensor::nn::Linear& layer, const std::string& prefix,
                                               const WeightMap& weights);
  static void applyQuantizedMLPWeights(tensor::nn::DecoderMLP& mlp, const std::string& prefix,
                                       const WeightMap& weights);
  static void applyMLPWeights(MLP& mlp, const std::string& prefix, const WeightMap& weights);
  // Refuse a packed checkpoint whose bit width, group size or shapes differ from the layer's.
  static void applyCheckedQuantizedLinearWeights(tensor::nn::QuantizedLinear& layer, const std::string& prefix,
                                                 const WeightMap& weights);
  static void applyCheckedQuantizedEmbeddingWeights(PreQuantizedEmbedding& layer, const std::string& prefix,
                                                    const WeightMap& weights);
};

// The tensor named `key`, or a null array.
tensor::Array weightOrNull(const WeightMap& weights, const std::string& key);

}  // namespace mlxcommon
