#pragma once

#include <vector>

#include "Tensor/Array.h"
#include "Tensor/Fast.h"

namespace flux2 {

// Helpers shared by the FLUX.2 attentions (heads are split and merged by tensor::fast).
struct AttentionOps {
  // Fused attention with scale 1 / sqrt(D); mask additive when given.
  static tensor::Array attend(const tensor::Array& q, const tensor::Array& k, const tensor::Array& v,
                              const tensor::Array& mask = {});
  // Rows [start, stop) of a rotary table.
  static tensor::Array tableRows(const tensor::Array& table, int64_t start, int64_t stop);
  // Additive float32 [1, 1, T, T] mask: −inf where reference queries (rows [textLen, textLen + refLen))
  // meet output keys (columns [textLen + refLen, T)), zero elsewhere.
  static tensor::Array referenceMask(int64_t textLen, int64_t refLen, int64_t totalSeq);
  // Joins along the sequence axis, leaving out empty pieces.
  static tensor::Array joinSequence(std::vector<tensor::Array> parts);
};

}  // namespace flux2
