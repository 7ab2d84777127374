/*
 * Turns attention heads by position, either through fast::rope from an offset or with cos and sin
 * tables carried in the call's positions. A rotary can express its turn as separate ops through
 * rotate, or describe it through stepTransform for a caller that applies it elsewhere. Both read
 * the same DecoderPositions, so the two routes start from the same offset.
 */
#include "Tensor/NN/DecoderRotary.h"

#include "Tensor/Ops.h"

namespace tensor::nn {

bool DecoderRotary::stepTransform(fast::HeadTransform&, const DecoderPositions&) const { return false; }

RotaryEmbedding::RotaryEmbedding(int dimensions, bool traditional, float base, float scale)
    : dimensions(dimensions), traditional(traditional), base(base), scale(scale) {}

Array RotaryEmbedding::operator()(const Array& x, int64_t offset) const {
  return fast::rope(x, dimensions, traditional, base, scale, offset);
}

Array RotaryEmbedding::operator()(const Array& x, const DecoderPositions& positions) const {
  // An offset array takes precedence; the integer counts only when that array is null.
  if (positions.offsetArray.isNull()) return (*this)(x, positions.offset);
  return fast::rope(x, dimensions, traditional, base, scale, positions.offsetArray);
}

std::pair<Array, Array> RotaryEmbedding::rotate(const Array& q, const Array& k,
                                                const DecoderPositions& positions) const {
  return {(*this)(q, positions), (*this)(k, positions)};
}

bool RotaryEmbedding::stepTransform(fast::HeadTransform& t, const DecoderPositions& positions) const {
  // Only rotary fields are written, so norms already set in the transform stay. Both offsets are
  // passed on, a null array included.
  t.ropeDims = dimensions;
  t.ropeTraditional = traditional;
  t.ropeBase = base;
  t.ropeScale = scale;
  t.offset = positions.offsetArray;
  t.offsetValue = positions.offset;
  return true;
}

Array rotateHalf(const Array& x) {
  const int64_t d = x.shape(-1);
  // With d = 8 this gives features 4..7 negated, then 0..3, so in rotateByTables feature 0 becomes
  // x0·cos − x4·sin and feature 4 becomes x4·cos + x0·sin.
  return concatenate({negative(sliceAxis(x, -1, d / 2, d)), sliceAxis(x, -1, 0, d / 2)}, -1);
}

Array rotateByTables(const Array& x, const Array& cos, const Array& sin, int64_t dimensions) {
  const int64_t D = x.shape(-1);
  // The cast undoes promotion: float32 tables would otherwise widen a float16 x.
  if (dimensions >= D) return astype(x * cos + rotateHalf(x) * sin, x.dtype());
  const Array turned = sliceAxis(x, -1, 0, dimensions);
  return concatenate({astype(turned * cos + rotateHalf(turned) * sin, x.dtype()), sliceAxis(x, -1, dimensions, D)}, -1);
}

std::pair<Array, Array> TableRotary::rotate(const Array& q, const Array& k, const DecoderPositions& positions) const {
  if (positions.cos.isNull() || positions.sin.isNull())
    throw TensorError("TableRotary: the call's positions carry no rotary tables");
  return {rotateByTables(q, positions.cos, positions.sin, dimensions),
          rotateByTables(k, positions.cos, positions.sin, dimensions)};
}

}  // namespace tensor::nn
