/*
 * Reads safetensors files into one name-to-array map and copies entries from it into layers. Each
 * apply function builds its keys from a prefix plus a suffix such as ".weight" and assigns only
 * what the map holds, so a misspelt prefix passes silently. The two checked loads first compare
 * the packed weight and scales with the layer's layout and throw before anything is assigned. No
 * state is kept between calls; the caller owns both the map and the layers.
 */
#include "MLXCommon/CommonWeightLoader.h"

#include "MLXCommon/WeightLoadingError.h"
#include "Tensor/IO.h"
#include "Tensor/IO/SafetensorsShards.h"
#include "Tensor/NN/ConvWeights.h"
#include "Tensor/Ops.h"

namespace mlxcommon {

using tensor::Array;

// A null array stands for "not in the checkpoint", which lets callers test the result instead of
// searching the map twice.
Array weightOrNull(const WeightMap& weights, const std::string& key) {
  const auto it = weights.find(key);
  return it == weights.end() ? Array() : it->second;
}

namespace {

void setIfPresent(Array& slot, const WeightMap& weights, const std::string& key) {
  const Array a = weightOrNull(weights, key);
  if (!a.isNull()) slot = a;
}

void checkQuantized(const std::string& prefix, const WeightMap& weights, int64_t O, int64_t I, int bits,
                    int groupSize) {
  const Array w = weightOrNull(weights, prefix + ".weight");
  const Array s = weightOrNull(weights, prefix + ".scales");
  if (w.isNull()) throw QuantizedWeightMismatch::missingWeight(prefix);
  if (s.isNull()) throw QuantizedWeightMismatch::missingScales(prefix);
  // Packed rows are counted in 32-bit words: 1024 inputs at 4 bits take 1024 * 4 / 32 = 128 words.
  const tensor::Shape expectedW{O, I * bits / 32};
  if (w.shape() != expectedW) {
    // When only the row length differs, the checkpoint's own bit width can be worked out for the
    // error: 256 words for 1024 inputs give 256 * 32 / 1024 = 8 bits. The I > 0 test guards the
    // division.
    if (w.ndim() == 2 && I > 0 && w.shape(0) == O && (w.shape(1) * 32) % I == 0)
      throw QuantizedWeightMismatch::bits(prefix, bits, w.shape(1) * 32 / I);
    throw QuantizedWeightMismatch::shape(prefix + ".weight", expectedW, w.shape());
  }
  // There is one scale per group in each row, so 1024 inputs in groups of 64 need 16 columns.
  const tensor::Shape expectedS{O, I / groupSize};
  if (s.shape() == expectedS) return;
  if (s.ndim() == 2 && s.shape(0) == O && s.shape(1) > 0 && I % s.shape(1) == 0)
    throw QuantizedWeightMismatch::groupSize(prefix, groupSize, I / s.shape(1));
  throw QuantizedWeightMismatch::shape(prefix + ".scales", expectedS, s.shape());
}

}  // namespace

WeightMap CommonWeightLoader::loadSafetensors(const std::filesystem::path& file) {
  auto loaded = tensor::io::loadSafetensors(file.string());
  return std::move(loaded.arrays);
}

WeightMap CommonWeightLoader::loadAllSafetensors(const std::filesystem::path& folder,
                                                 const std::optional<std::string>& prefix, bool stripPrefix) {
  // One set of weight files (the index's, a single file, one complete series), in name order, so
  // that a folder holding the same weights twice loads the same way on every file system.
  const auto listing = tensor::io::SafetensorsShards::list(folder);
  // A refused listing is tested before an empty one, so an index pointing outside the folder is
  // reported as such and not as missing weights.
  if (listing.source == tensor::io::SafetensorsShards::Listing::Source::refused)
    throw WeightLoadingError::incompatibleWeights("the shard index of " + folder.string() +
                                                  " names a file outside it: " + listing.refusedName);
  if (listing.files.empty()) throw WeightLoadingError::noWeightsFound(folder);
  WeightMap merged;
  for (const auto& file : listing.files)
    for (auto& [name, a] : loadSafetensors(folder / file)) merged[name] = a;
  if (!prefix) return merged;
  WeightMap kept;
  // With prefix "decoder." and stripPrefix set, "decoder.norm.weight" is kept as "norm.weight".
  // The match is on plain characters, so the separating dot has to be part of the prefix.
  for (const auto& [name, a] : merged)
    if (name.compare(0, prefix->size(), *prefix) == 0) kept[stripPrefix ? name.substr(prefix->size()) : name] = a;
  return kept;
}

void CommonWeightLoader::applyLinearWeights(tensor::nn::Linear& layer, const std::string& prefix,
                                            const WeightMap& weights) {
  setIfPresent(layer.weight, weights, prefix + ".weight");
  setIfPresent(layer.bias, weights, prefix + ".bias");
}

void CommonWeightLoader::applyLayerNormWeights(tensor::nn::LayerNorm& layer, const std::string& prefix,
                                               const WeightMap& weights) {
  setIfPresent(layer.weight, weights, prefix + ".weight");
  setIfPresent(layer.bias, weights, prefix + ".bias");
}

void CommonWeightLoader::applyRMSNormWeights(tensor::nn::RMSNorm& layer, const std::string& prefix,
                                             const WeightMap& weights) {
  setIfPresent(layer.weight, weights, prefix + ".weight");
}

void CommonWeightLoader::applyEmbeddingWeights(tensor::nn::Embedding& layer, const std::string& prefix,
                                               const WeightMap& weights) {
  setIfPresent(layer.weight, weights, prefix + ".weight");
}

void CommonWeightLoader::applyConv1dWeights(tensor::nn::Conv1d& layer, const std::string& prefix,
                                            const WeightMap& weights, bool transpose) {
  const Array w = weightOrNull(weights, prefix + ".weight");
  // The layout change applies to the weight alone; the bias has one value per output channel and
  // no axes to reorder.
  if (!w.isNull()) layer.weight = transpose ? tensor::nn::channelsLastFromPyTorch(w) : w;
  setIfPresent(layer.bias, weights, prefix + ".bias");
}

void CommonWeightLoader::applyConvTransposed1dWeights(tensor::nn::ConvTranspose1d& layer, const std::string& prefix,
                                                      const WeightMap& weights, bool transpose) {
  const Array w = weightOrNull(weights, prefix + ".weight");
  // Axes {1, 2, 0} turn a PyTorch weight of [64, 32, 7] into [32, 7, 64]. The first two axes are
  // swapped compared with an ordinary convolution, hence the separate permutation.
  if (!w.isNull()) layer.weight = transpose ? tensor::transpose(w, {1, 2, 0}) : w;
  setIfPresent(layer.bias, weights, prefix + ".bias");
}

void CommonWeightLoader::applyQuantizedLinearWeights(tensor::nn::Linear& layer, const std::string& prefix,
                                                     const WeightMap& weights) {
  setIfPresent(layer.weight, weights, prefix + ".weight");
  // The parameter is a plain Linear so that callers need not know which kind they hold; the cast
  // finds the fields that only the quantized kind has.
  if (auto* q = dynamic_cast<tensor::nn::QuantizedLinear*>(&layer)) {
    setIfPresent(q->scales, weights, prefix + ".scales");
    setIfPresent(q->biases, weights, prefix + ".biases");
  }
  setIfPresent(layer.bias, weights, prefix + ".bias");
}

void CommonWeightLoader::applyQuantizedEmbeddingWeights(PreQuantizedEmbedding& layer, const std::string& prefix,
                                                        const WeightMap& weights) {
  setIfPresent(layer.weight, weights, prefix + ".weight");
  setIfPresent(layer.scales, weights, prefix + ".scales");
  setIfPresent(layer.biases, weights, prefix + ".biases");
}

void CommonWeightLoader::applyMaybeQuantizedLinearWeights(tensor::nn::Linear& layer, const std::string& prefix,
                                                          const WeightMap& weights) {
  // The checkpoint must supply scales and the layer must be able to store them; otherwise only
  // weight and bias are copied.
  if (weights.count(prefix + ".scales") && isQuantized(layer))
    applyQuantizedLinearWeights(layer, prefix, weights);
  else
    applyLinearWeights(layer, prefix, weights);
}

void CommonWeightLoader::applyQuantizedMLPWeights(tensor::nn::DecoderMLP& mlp, const std::string& prefix,
                                                  const WeightMap& weights) {
  applyQuantizedLinearWeights(*mlp.gateProj, prefix + ".gate_proj", weights);
  applyQuantizedLinearWeights(*mlp.upProj, prefix + ".up_proj", weights);
  applyQuantizedLinearWeights(*mlp.downProj, prefix + ".down_proj", weights);
}

void CommonWeightLoader::applyMLPWeights(MLP& mlp, const std::string& prefix, const WeightMap& weights) {
  // The choice between packed and plain is made for each projection, so one MLP may mix both. The
  // raw pointers are only borrowed for the loop.
  for (auto [sub, layer] : {std::pair{".gate_proj", mlp.gateProj.get()}, std::pair{".up_proj", mlp.upProj.get()},
                            std::pair{".down_proj", mlp.downProj.get()}})
    applyMaybeQuantizedLinearWeights(*layer, prefix + sub, weights);
}

void CommonWeightLoader::applyCheckedQuantizedLinearWeights(tensor::nn::QuantizedLinear& layer,
                                                            const std::string& prefix, const WeightMap& weights) {
  // The layer's weight is already packed, so its input width is recovered by undoing the packing:
  // 128 words * 32 / 4 bits = 1024. The current weight must therefore still have its packed shape
  // when this is called.
  const int64_t O = layer.weight.shape(0), I = layer.weight.shape(1) * 32 / layer.bits;
  checkQuantized(prefix, weights, O, I, layer.bits, layer.groupSize);
  applyQuantizedLinearWeights(layer, prefix, weights);
}

void CommonWeightLoader::applyCheckedQuantizedEmbeddingWeights(PreQuantizedEmbedding& layer, const std::string& prefix,
                                                               const WeightMap& weights) {
  // An embedding stores its unpacked sizes, so nothing has to be derived: the entry count serves
  // as rows and the vector width as columns.
  checkQuantized(prefix, weights, layer.embeddingCount, layer.dimensions, layer.bits, layer.groupSize);
  applyQuantizedEmbeddingWeights(layer, prefix, weights);
}

}  // namespace mlxcommon
