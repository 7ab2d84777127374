#pragma once
// Steps of the transformer key mappings shared by the whole-dictionary mappings and the
// block-by-block transformer load, which needs to know which file arrays each weight comes from
// and to do the element-type work itself.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Tensor/Array.h"

namespace flux2::weightmapping {

using Weights = Flux2WeightLoader::Weights;

// Module path -> lazy array, and module path -> the checkpoint arrays it is computed from.
struct MappedWeights {
  Weights arrays;
  std::map<std::string, std::vector<tensor::Array>> sources;
  // Paths whose array is computed into memory of its own; the others are the file's arrays or
  // slices of them.
  std::set<std::string> computed;
};

// The Diffusers renaming with qint8 dequantization. With `evaluateInBatches` the result is
// evaluated every 50 dequantized tensors (the whole-dictionary mapping); without, all stays lazy.
MappedWeights mapDiffusersKeys(Weights& input, bool evaluateInBatches);
// The BFL renaming, splits and reordering, without the element-type conversion.
MappedWeights mapBFLKeys(Weights& input);

// The five weights whose statistics the mappings log, in order.
const std::vector<std::string>& statisticsKeys();
// "  key: shape=[..], mean=.., max=.., min=.." over absolute values (Diffusers form).
std::string diffusersStatisticsLine(const std::string& key, const tensor::Array& a);
// The same with dtype, NaN and infinity counts (BFL form).
std::string bflStatisticsLine(const std::string& key, const tensor::Array& a);

// Whether a finite element's magnitude exceeds float16's largest value, for each array (evaluates
// them together).
std::vector<bool> exceedFloat16(const std::vector<tensor::Array>& arrays);
// The array as float16, or unchanged when float16 cannot hold its values.
tensor::Array toFloat16UnlessOverflow(const tensor::Array& a);

}  // namespace flux2::weightmapping
