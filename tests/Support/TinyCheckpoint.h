#pragma once
// Tiny checkpoints from float weights: layers packed the way the public quantized checkpoints keep
// them ("<base>weight" uint32, "<base>scales", "<base>biases", affine), the rest as they are, and
// the values a correct load then holds, to compare a model with.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace testsupport {

using Weights = std::map<std::string, tensor::Array>;

// Adds `weight`, stored under `key` ("<base>weight"), to `stored` packed at `groupSize` and `bits`;
// the scales and offsets in `scalesDtype` when given (else as quantization gives them). Returns
// the weight a correct load multiplies with (dequantized from what was stored; lazy).
tensor::Array storePacked(Weights& stored, const std::string& key, const tensor::Array& weight, int groupSize,
                          int bits, std::optional<tensor::Dtype> scalesDtype = std::nullopt);

// Writes `weights` as the safetensors file `file`, creating its folder; the arrays are evaluated
// together first, so that a graph they share is computed once.
void saveWeights(const std::filesystem::path& file, const Weights& weights);

// Writes `weights` as the numbered series "<stem>-00001-of-0000N.safetensors" … (the keys in name
// order, cut into `shards` runs of near-equal length) into `folder`, with the index `indexName`
// ({"metadata": {"total_size"}, "weight_map"}) that released downloads keep beside such a series.
// Returns the file names in order.
std::vector<std::string> saveShardSeries(const std::filesystem::path& folder, const Weights& weights,
                                         const std::string& stem, int shards, const std::string& indexName);

// Takes the tensor `key` out of the safetensors file of `folder` that holds it: a checkpoint that
// lacks one tensor. Throws std::invalid_argument when no file holds it.
void removeTensor(const std::filesystem::path& folder, const std::string& key);

struct CheckpointStorage {
  std::optional<int> bits;  // pack the keys `packs` picks at this width (else store every key as it is)
  int groupSize = 32;
  bool bf16 = false;        // store the other weights in bfloat16
  std::string keyPrefix;    // stored keys are keyPrefix + key
};

// Writes `config` as "config.json" and the stored form of `floats` (with `extra` stored as given)
// as "model.safetensors" into `folder`, creating it; `floats` becomes what a correct load holds
// (dequantized packed layers, bfloat16-rounded values), evaluated.
void writeCheckpoint(const std::filesystem::path& folder, const nlohmann::json& config, Weights& floats,
                     const CheckpointStorage& storage, const std::function<bool(const std::string& key)>& packs,
                     const Weights& extra = {});

// Random values for every parameter of a module tree, each drawn from its own key (seed, seed + 1,
// … in path order): normal with `spread`, but norm scales (a path naming a norm, the output norm's
// modulation aside) 1 + normal with `normSpread`; in `dtype`, evaluated.
Weights randomParameters(const tensor::nn::Module& module, uint64_t seed, double spread = 0.3,
                         double normSpread = 0.2, tensor::Dtype dtype = tensor::float32);

// Largest absolute difference of two arrays (as float32, broadcast against each other), and
// largest absolute value.
float maxAbsDiff(const tensor::Array& a, const tensor::Array& b);
float maxAbs(const tensor::Array& a);

}  // namespace testsupport
