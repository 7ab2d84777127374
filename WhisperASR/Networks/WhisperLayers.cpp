/*
 * Implements the attention shared by encoder and decoder: callers project their inputs, pass them
 * through split() and hand the heads to attend(), which merges them again and applies out_proj.
 * The feed-forward type here only creates and registers its two projections.
 */
#include "WhisperASR/Networks/WhisperLayers.h"

#include <cmath>

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace whisper {

using tensor::Array;

WhisperAttention::WhisperAttention(int64_t d, int64_t heads_, bool withKeysAndValues) : heads(heads_) {
  registerChild("q_proj", q_proj = std::make_shared<tensor::nn::Linear>(d, d, true));
  if (withKeysAndValues) {
    registerChild("k_proj", k_proj = std::make_shared<tensor::nn::Linear>(d, d, false));
    registerChild("v_proj", v_proj = std::make_shared<tensor::nn::Linear>(d, d, true));
  }
  registerChild("out_proj", out_proj = std::make_shared<tensor::nn::Linear>(d, d, true));
}

// Expects a batch of one and d divisible by heads. With 8 heads, [1, 1500, 512] becomes [1, 8,
// 1500, 64].
Array WhisperAttention::split(const Array& x) const {
  const int64_t t = x.shape(1), d = x.shape(2);
  return tensor::transpose(tensor::reshape(x, {1, t, heads, d / heads}), {0, 2, 1, 3});
}

Array WhisperAttention::attend(const Array& q, const Array& k, const Array& v, const Array& mask) const {
  const int64_t dh = q.shape(3), t = q.shape(2);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  Array out = mask.isNull() ? tensor::fast::scaledDotProductAttention(q, k, v, scale)
                            : tensor::fast::scaledDotProductAttention(q, k, v, scale, mask);
  // Heads and positions are swapped back before the reshape; without that, values of different
  // positions would be mixed into one row.
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {1, t, heads * dh});
  return (*out_proj)(out);
}

Array WhisperAttention::attend(const Array& q, const std::vector<Array>& k, const std::vector<Array>& v,
                               const Array& mask) const {
  const int64_t dh = q.shape(3), t = q.shape(2);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  // Left at its default when the mask is null. Otherwise the mask's last axis has to cover the
  // pieces' joint length, in their order.
  tensor::fast::AttentionMask m;
  if (!mask.isNull()) m = mask;
  Array out = tensor::fast::scaledDotProductAttention(q, k, v, scale, m);
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {1, t, heads * dh});
  return (*out_proj)(out);
}

WhisperFeedForward::WhisperFeedForward(int64_t d, int64_t inner) {
  registerChild("fc1", fc1 = std::make_shared<tensor::nn::Linear>(d, inner));
  registerChild("fc2", fc2 = std::make_shared<tensor::nn::Linear>(inner, d));
}

}  // namespace whisper
