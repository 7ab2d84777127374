/*
 * Maps the vision encoder's patch features to vectors of the language model's width. The call
 * operator of MultiModalProjector normalises the features, lets PatchMerger join neighbouring
 * patches, then applies two linear layers with a GELU between them. The patch grid's height and
 * width must travel with the features, because the flat token axis alone does not tell rows from
 * columns. Debug statistics are computed only when the switch read at the start of each call is
 * on.
 */
#include "FluxTextEncoders/Vision/MultiModalProjector.h"

#include "FluxTextEncoders/VLM/VLMDebug.h"
#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;
using tensor::nn::Linear;

namespace {

std::string stdText(const Array& x) { return std::to_string(VLMDebug::std(x)); }

}  // namespace

PatchMerger::PatchMerger(int64_t in, int64_t out, int64_t s) : spatialMergeSize(s), inputDim(in), outputDim(out) {
  // The input width in · s · s must equal the last axis built in operator(): 1024 channels and s =
  // 2 make 4096.
  registerChild("merging_layer", merging_layer = std::make_shared<Linear>(in * s * s, out, false));
}

Array PatchMerger::operator()(const Array& x, int64_t pH, int64_t pW) const {
  const int64_t B = x.shape(0), C = x.shape(2), s = spatialMergeSize, hM = pH / s, wM = pW / s;
  Array grid = tensor::reshape(x, {B, pH, pW, C});
  // Trims the grid to whole blocks, without which the next reshape would not match the element
  // count. With s = 2, 75 rows become 74.
  if (s * hM < pH || s * wM < pW) grid = tensor::sliceAxis(tensor::sliceAxis(grid, 1, 0, s * hM), 2, 0, s * wM);
  grid = tensor::reshape(grid, {B, hM, s, wM, s, C});
  // Brings the two inner block axes together behind the channels. Flattening without this step
  // would join s · s patches from a single row instead of a square. A 74 × 110 grid with s = 2
  // yields 37 × 55 = 2035 vectors.
  grid = tensor::transpose(grid, {0, 1, 3, 5, 2, 4});  // [B, hM, wM, C, s, s]
  const Array merged = tensor::reshape(grid, {B, hM * wM, C * s * s});
  const bool debug = VLMDebug::environment();
  if (debug)
    VLMDebug::line("[PatchMerger] Before merging_layer: shape=" + VLMDebug::shape(merged) + ", std=" + stdText(merged));
  const Array out = (*merging_layer)(merged);
  if (debug)
    VLMDebug::line("[PatchMerger] After merging_layer: shape=" + VLMDebug::shape(out) + ", std=" + stdText(out));
  return out;
}

MultiModalProjector::MultiModalProjector(const MultiModalProjectorConfig& c) : config(c) {
  registerChild("norm", norm = std::make_shared<RMSNorm>(c.visionHiddenSize, c.normEps));
  registerChild("patch_merger", patch_merger = std::make_shared<PatchMerger>(c.visionHiddenSize, c.visionHiddenSize,
                                                                             c.spatialMergeSize));
  registerChild("linear_1", linear_1 = std::make_shared<Linear>(c.visionHiddenSize, c.textHiddenSize, false));
  registerChild("linear_2", linear_2 = std::make_shared<Linear>(c.textHiddenSize, c.textHiddenSize, false));
}

std::pair<int64_t, int64_t> MultiModalProjector::getOutputInfo(int64_t pH, int64_t pW) const {
  const int64_t s = config.spatialMergeSize;
  // Divides each side before multiplying, as PatchMerger does, so the count stays right for odd
  // grids: 75 × 111 also gives 37 × 55.
  return {(pH / s) * (pW / s), config.textHiddenSize};
}

Array MultiModalProjector::operator()(const Array& input, int64_t pH, int64_t pW) const {
  const bool debug = VLMDebug::environment();
  if (debug) VLMDebug::line("[Proj] Input: shape=" + VLMDebug::shape(input) + ", std=" + stdText(input));
  // The cast hands the merger the input's element type again, whatever type the norm returns.
  Array x = tensor::astype((*norm)(input), input.dtype());
  if (debug) VLMDebug::line("[Proj] After RMSNorm: std=" + stdText(x));
  x = (*patch_merger)(x, pH, pW);
  if (debug) VLMDebug::line("[Proj] After PatchMerger: shape=" + VLMDebug::shape(x) + ", std=" + stdText(x));
  x = (*linear_1)(x);
  if (debug) VLMDebug::line("[Proj] After linear1: std=" + stdText(x));
  x = tensor::gelu(x);
  if (debug) VLMDebug::line("[Proj] After GELU: std=" + stdText(x));
  x = (*linear_2)(x);
  if (debug) VLMDebug::line("[Proj] After linear2 (output): std=" + stdText(x));
  return x;
}

}  // namespace fluxtext
