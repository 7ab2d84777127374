#pragma once

#include <cstdint>

#include "Tensor/Array.h"

namespace fluxtext {

// Additive float32 attention mask [B or 1, 1, L, offset + L]: 0 where a query may look, −∞ for
// later positions and −1e9 for padded keys (attention-mask value other than 1). A null array
// when one token is decoded without an attention mask.
tensor::Array createCausalMask(int64_t seqLen, int64_t offset, const tensor::Array& attentionMask);

}  // namespace fluxtext
