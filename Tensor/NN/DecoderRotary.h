#pragma once
// How a decoder block turns its queries and keys by their positions: the plain rotary embedding
// (one frequency table over the head, positions counted from the call's offset), or a family's own
// form (rows of position ids, tables the caller computed once for the whole call).
#include <cstdint>
#include <utility>

#include "Tensor/Array.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Module.h"

namespace tensor::nn {

// What the layers of one forward call know of its positions.
struct DecoderPositions {
  int64_t offset = 0;  // positions cached before the call (the first new token's position)
  // The same offset as an int32 array (a scalar or one per batch entry), where the caller holds it
  // as one; null: `offset`.
  Array offsetArray{};
  Array positionIds{};  // rows of positions for a rotary driven by them; null for the others
  Array queryScale{};   // [1, 1, L, 1] factor of each query row after rotation; null for none
  Array cos{}, sin{};   // rotary tables of the call's positions, for a rotary that reads them
};

// Turns query and key heads [B, heads, L, headDim] by the call's positions. Holds no parameters.
class DecoderRotary : public Module {
 public:
  virtual std::pair<Array, Array> rotate(const Array& q, const Array& k, const DecoderPositions& positions) const = 0;
  // The same turn as a decoding step's head transform (its rotary fields and offset), so that it
  // runs inside the step's attention node; false when it is not one.
  virtual bool stepTransform(fast::HeadTransform& transform, const DecoderPositions& positions) const;
};

// Rotary embedding of the first `dimensions` head features, pairing feature j with j + dims/2
// (or adjacent pairs when traditional), counted from the call's offset.
class RotaryEmbedding : public DecoderRotary {
 public:
  RotaryEmbedding(int dimensions, bool traditional, float base, float scale);
  Array operator()(const Array& x, int64_t offset) const;
  Array operator()(const Array& x, const DecoderPositions& positions) const;
  std::pair<Array, Array> rotate(const Array& q, const Array& k, const DecoderPositions& positions) const override;
  bool stepTransform(fast::HeadTransform& transform, const DecoderPositions& positions) const override;

  int dimensions;
  bool traditional;
  float base;
  float scale;
};

// (−x[d/2:], x[:d/2]) along the last axis.
Array rotateHalf(const Array& x);
// x·cos + rotateHalf(x)·sin over the first `dimensions` features of x [..., D] (halves layout),
// the others passed through, in x's dtype; cos and sin broadcast against those features.
Array rotateByTables(const Array& x, const Array& cos, const Array& sin, int64_t dimensions);

// Rotation of the first `dimensions` features by the call's tables (DecoderPositions::cos, sin).
class TableRotary : public DecoderRotary {
 public:
  explicit TableRotary(int64_t dimensions) : dimensions(dimensions) {}
  std::pair<Array, Array> rotate(const Array& q, const Array& k, const DecoderPositions& positions) const override;

  int64_t dimensions;
};

}  // namespace tensor::nn
