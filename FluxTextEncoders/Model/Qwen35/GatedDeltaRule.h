#pragma once

#include <utility>

#include "Tensor/Array.h"

namespace fluxtext {

// The gated delta rule over a whole sequence as one kernel of the array library's registry. Per
// token t, value head h and its key head h / (Hv / Hk):
//   S ← g_t·S;  d = β_t·(v_t − S·k_t);  S ← S + d ⊗ k_t;  o_t = S·q_t
// Rows of S (one per value channel) never mix, so each block of rows is carried through every token
// with the block held in the core's first-level cache.
struct GatedDeltaRule {
  static constexpr const char* kernelName = "qwen35_gated_delta_rule";

  // q, k [B, L, Hk, Dk]; v [B, L, Hv, Dv]; g, beta [B, L, Hv]; state [B, Hv, Dv, Dk] (any
  // floating types; computed in float32). Returns the outputs [B, L, Hv, Dv] and the state after
  // the last token, both float32. Hv must be a multiple of Hk.
  static std::pair<tensor::Array, tensor::Array> run(const tensor::Array& q, const tensor::Array& k,
                                                     const tensor::Array& v, const tensor::Array& g,
                                                     const tensor::Array& beta, const tensor::Array& state);
};

}  // namespace fluxtext
