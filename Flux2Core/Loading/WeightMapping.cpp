/*
 * Provides the statistics lines for the weight log and the rule for narrowing weights to float16.
 * Both log forms build on absStats(), while toFloat16UnlessOverflow() applies the range test of
 * exceedFloat16() to a single array. These helpers evaluate lazy arrays, so calling them forces
 * the pending work behind their input.
 */
#include "Flux2Core/Loading/WeightMapping.h"

#include <limits>

#include "Flux2Core/Transformer/ShapeText.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace flux2::weightmapping {

using tensor::Array;

namespace {

constexpr double kFloat16Max = 65504.0;

struct AbsStats {
  float mean, max, min;
};

// Works on magnitudes, so min is the value closest to zero, not the most negative: {-3, 1} gives
// mean 2, max 3, min 1. The three reductions are evaluated together so they can share the
// converted input.
AbsStats absStats(const Array& a) {
  Array x = tensor::abs(tensor::astype(a, tensor::float32));
  Array mean = tensor::mean(x), max = tensor::max(x), min = tensor::min(x);
  tensor::eval(mean, max, min);
  return {mean.item<float>(), max.item<float>(), min.item<float>()};
}

std::string number(float v) { return fluxtext::json::formatFloat(v); }

}  // namespace

// Must return a reference to one lasting vector: BlockPass builds a set from begin() and end()
// taken in two separate calls, which have to belong to the same container.
const std::vector<std::string>& statisticsKeys() {
  static const std::vector<std::string> keys = {
      "xEmbedder.weight", "contextEmbedder.weight", "transformerBlocks.0.attn.toQ.weight",
      "transformerBlocks.0.ff.activation.proj.weight", "singleTransformerBlocks.0.attn.toQkvMlp.weight"};
  return keys;
}

std::string diffusersStatisticsLine(const std::string& key, const Array& a) {
  const AbsStats s = absStats(a);
  return "  " + key + ": shape=" + shapeText(a) + ", mean=" + number(s.mean) + ", max=" + number(s.max) +
         ", min=" + number(s.min);
}

// numInf counts magnitudes above 1e30, so a finite 2e30 is included along with infinities. A NaN
// fails that comparison and shows up only in hasNaN.
std::string bflStatisticsLine(const std::string& key, const Array& a) {
  const AbsStats s = absStats(a);
  Array x = tensor::astype(a, tensor::float32);
  Array nan = tensor::any(tensor::isnan(x));
  Array huge = tensor::sum(tensor::astype(tensor::abs(x) > 1e30f, tensor::int32));
  tensor::eval(nan, huge);
  return "  " + key + ": dtype=" + tensor::dtypeName(a.dtype()) + ", shape=" + shapeText(a) +
         ", mean=" + number(s.mean) + ", max=" + number(s.max) + ", min=" + number(s.min) +
         ", hasNaN=" + (nan.item<bool>() ? "true" : "false") + ", numInf=" + std::to_string(huge.item<int32_t>());
}

// Takes one joint evaluation of the largest magnitudes, then a second look only at arrays whose
// maximum is out of range or NaN. A maximum of 65280 passes at once; a finite 65536 is reported as
// exceeding; an infinity beside finite values up to 3 is not.
std::vector<bool> exceedFloat16(const std::vector<Array>& arrays) {
  std::vector<Array> largest;
  // An empty array has no maximum, so zero stands in and it never counts as exceeding.
  for (const auto& a : arrays) largest.push_back(a.size() == 0 ? Array(0.0f) : tensor::max(tensor::abs(a)));
  tensor::eval(largest);
  std::vector<bool> out(arrays.size(), false);
  for (size_t i = 0; i < arrays.size(); ++i) {
    if (largest[i].item<float>() <= kFloat16Max) continue;  // also false for a NaN
    // An infinity or a NaN converts as it is; only a finite value out of range would be lost.
    const Array& a = arrays[i];
    Array finite = tensor::where(tensor::isfinite(a), tensor::abs(a), Array::scalar(0.0, a.dtype()));
    out[i] = tensor::max(finite).item<float>() > kFloat16Max;
  }
  return out;
}

// An array already in float16 returns before the range test, which would evaluate it.
Array toFloat16UnlessOverflow(const Array& a) {
  if (a.dtype() == tensor::float16 || exceedFloat16({a})[0]) return a;
  return tensor::astype(a, tensor::float16);
}

}  // namespace flux2::weightmapping
