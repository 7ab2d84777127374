/*
 * Runs mel features through strided convolutions and a stack of conformer layers to produce
 * encoder frames, for a batch of one. load must come first: it sets the working type, fills the
 * registered weights and folds batch normalisation into the depthwise kernels that the layers use.
 * A call then subsamples the mel, fetches the position table, builds masks if there are padded
 * frames and passes all of it through the layers. The running sum between layers stays in float32,
 * while the branches work in the loaded type.
 */
#include "ParakeetASR/Networks/FastConformerEncoder.h"

#include <cmath>

#include "AudioCommon/CoreML/NetworkWeights.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace parakeet {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

// x [..., Cin] times a pointwise (kernel 1) convolution's weight [Cout, 1, (1,) Cin], plus its bias.
Array pointwise(const Array& x, const Array& weight, const Array& bias) {
  // A kernel of 1 mixes channels only, so the convolution equals a matrix product. The weight is
  // flattened to [Cout, Cin] and transposed so that x can be multiplied from the left.
  const int64_t out = weight.shape(0), in = weight.shape(-1);
  const Array w = tensor::transpose(tensor::reshape(weight, {out, in}));
  return bias.isNull() ? tensor::matmul(x, w) : tensor::addmm(bias, x, w);
}

// Counts the halvings down to 1: a factor of 8 gives 3 stages. A factor that is not a power of two
// rounds down, so 6 gives 2.
int stages(int64_t factor) {
  int n = 0;
  for (int64_t s = factor; s > 1; s /= 2) ++n;
  return n;
}

}  // namespace

// Starts as the identity apart from eps. The arrays are registered under these names so that
// loading can fill them, and ConformerConvolution::fold is what reads them.
BatchNorm::BatchNorm(int64_t channels) {
  registerParameter("weight", weight = tensor::ones({channels}));
  registerParameter("bias", bias = tensor::zeros({channels}));
  registerParameter("running_mean", running_mean = tensor::zeros({channels}));
  registerParameter("running_var", running_var = tensor::ones({channels}));
}

ConvSubsampling::ConvSubsampling(const EncoderSizes& s) {
  const int64_t c = s.subsamplingChannels;
  const int n = stages(s.subsamplingFactor);
  // Slot 0 holds the first convolution, and stage i puts its depthwise one at 3i - 1 and its
  // pointwise one at 3i. With 3 stages the list has 7 slots, of which 1 and 4 stay null. The
  // positions go into the registered list, so closing the gaps would renumber the children. The
  // factor must be at least 2 for slot 0 to exist.
  conv.resize(static_cast<size_t>(3 * (n - 1) + 1));
  conv[0] = std::make_shared<nn::Conv2d>(1, c, std::pair{3, 3}, std::pair{2, 2}, std::pair{1, 1});
  for (int i = 1; i < n; ++i) {
    conv[static_cast<size_t>(3 * i - 1)] = std::make_shared<nn::Conv2d>(
        c, c, std::pair{3, 3}, std::pair{2, 2}, std::pair{1, 1}, std::pair{1, 1}, static_cast<int>(c));
    conv[static_cast<size_t>(3 * i)] = std::make_shared<nn::Conv2d>(c, c, std::pair{1, 1});
  }
  registerChildList("conv", conv);
  registerChild("out", out = std::make_shared<nn::Linear>(c * s.subsampledBins(), s.dModel));
}

// With kernel 3, stride 2 and padding 1, a stage halves time and mel bins, rounding up: 100 frames
// become 50, 25 and then 13. Activation follows the pointwise step, not the depthwise one.
Array ConvSubsampling::operator()(const Array& mel) const {
  Array x = tensor::expandDims(mel, -1);  // [1, T, F, 1]
  x = tensor::relu((*conv[0])(x));
  // Steps over the null slots: i is the depthwise position and i + 1 the pointwise one. With a
  // single stage the loop does not run.
  for (size_t i = 2; i + 1 < conv.size(); i += 3) {
    const auto& dw = *conv[i];
    x = tensor::conv2d(x, dw.weight, dw.stride, dw.padding, dw.dilation, dw.groups);
    if (!dw.bias.isNull()) x = x + dw.bias;
    x = tensor::relu(pointwise(x, conv[i + 1]->weight, conv[i + 1]->bias));
  }
  // [1, T', F', C] -> [1, T', C·F'], channels major as the projection expects.
  const int64_t t = x.shape(1), f = x.shape(2), ch = x.shape(3);
  x = tensor::reshape(tensor::transpose(x, {0, 1, 3, 2}), {1, t, ch * f});
  return (*out)(x);
}

ConformerFeedForward::ConformerFeedForward(int64_t d, int64_t inner, bool bias) {
  registerChild("linear1", linear1 = std::make_shared<nn::Linear>(d, inner, bias));
  registerChild("linear2", linear2 = std::make_shared<nn::Linear>(inner, d, bias));
}

// Widens to the inner size, applies SiLU and projects back, so the result can be added to the
// residual.
Array ConformerFeedForward::operator()(const Array& x) const { return (*linear2)(tensor::silu((*linear1)(x))); }

// d must be a multiple of heads, as the projections are later reshaped into heads of d / heads
// values. The position projection has no bias, whatever the flag says.
RelPositionMultiHeadAttention::RelPositionMultiHeadAttention(int64_t d, int64_t heads_, bool bias) : heads(heads_) {
  registerChild("linear_q", linear_q = std::make_shared<nn::Linear>(d, d, bias));
  registerChild("linear_k", linear_k = std::make_shared<nn::Linear>(d, d, bias));
  registerChild("linear_v", linear_v = std::make_shared<nn::Linear>(d, d, bias));
  registerChild("linear_out", linear_out = std::make_shared<nn::Linear>(d, d, bias));
  registerChild("linear_pos", linear_pos = std::make_shared<nn::Linear>(d, d, false));
  registerParameter("pos_bias_u", pos_bias_u = tensor::zeros({heads, d / heads}));
  registerParameter("pos_bias_v", pos_bias_v = tensor::zeros({heads, d / heads}));
}

// Self-attention with relative positions. The score of query i and key j is (q + u)·k plus (q +
// w)·pos for offset i - j, both scaled by 1 / sqrt(dk). The second part is worked out here and
// handed to the attention kernel as an additive mask. posEmb must hold 2T - 1 rows in descending
// order of offset, as relativePositions builds them.
Array RelPositionMultiHeadAttention::operator()(const Array& x, const Array& posEmb, const Array& keyMask) const {
  const int64_t t = x.shape(1), d = x.shape(2), dk = d / heads, p = posEmb.shape(1);
  const auto split = [&](const Array& a, int64_t len) {
    return tensor::transpose(tensor::reshape(a, {1, len, heads, dk}), {0, 2, 1, 3});  // [1, H, len, dk]
  };
  const Array q = split((*linear_q)(x), t);
  const Array k = split((*linear_k)(x), t);
  const Array v = split((*linear_v)(x), t);
  const Array pos = split((*linear_pos)(posEmb), p);
  const Array u = tensor::astype(tensor::reshape(pos_bias_u, {1, heads, 1, dk}), x.dtype());
  const Array w = tensor::astype(tensor::reshape(pos_bias_v, {1, heads, 1, dk}), x.dtype());
  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));

  // Position scores of every offset, then row i keeps the columns of offsets i − j for j < T.
  const Array raw = tensor::contiguous(tensor::matmul(q + w, tensor::transpose(pos, {0, 1, 3, 2})));
  // A row stride of p - 1 instead of p makes each row start one column earlier. With T = 3 the
  // columns stand for offsets 2, 1, 0, -1, -2; row 0 reads columns 2 to 4 (0, -1, -2) and row 2
  // reads columns 0 to 2 (2, 1, 0).
  Array shifted = tensor::asStrided(raw, {1, heads, t, t}, {heads * t * p, t * p, p - 1, 1}, t - 1);
  // Raised to float32 before the key mask is added, because its -1e9 is outside the float16 range.
  // The mask itself is not scaled.
  Array bias = tensor::astype(shifted, tensor::float32) * scale;
  if (!keyMask.isNull()) bias = bias + keyMask;
  Array out = tensor::fast::scaledDotProductAttention(q + u, k, v, scale, bias);
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {1, t, d});
  return (*linear_out)(out);
}

ConformerConvolution::ConformerConvolution(int64_t d, int64_t kernel, bool bias) {
  const int k = static_cast<int>(kernel);
  // Twice the channels come out because the gated unit in the call uses one half as values and the
  // other as gates.
  registerChild("pointwise_conv1", pointwise_conv1 = std::make_shared<nn::Conv1d>(d, 2 * d, 1, 1, 0, 1, 1, bias));
  registerChild("depthwise_conv",
                depthwise_conv = std::make_shared<nn::Conv1d>(d, d, k, 1, (k - 1) / 2, 1, static_cast<int>(d), bias));
  registerChild("batch_norm", batch_norm = std::make_shared<BatchNorm>(d));
  registerChild("pointwise_conv2", pointwise_conv2 = std::make_shared<nn::Conv1d>(d, d, 1, 1, 0, 1, 1, bias));
}

// Merges the batch norm into the depthwise convolution. Normalising W·x + b gives (W·x + b - mean)
// * scale + bias, so W is multiplied by scale and the new bias is (b - mean) * scale + bias. With
// scale 1, b = 1, mean 3 and bias 0.5, that is -1.5. The call reads only the folded arrays, so
// this must run after loading and again whenever these weights change.
void ConformerConvolution::fold(tensor::Dtype dtype) {
  const auto& bn = *batch_norm;
  const int64_t d = bn.weight.shape(0);
  const Array scale = bn.weight * tensor::rsqrt(bn.running_var + BatchNorm::eps);
  // Shape [d, 1, 1] applies one factor to the whole kernel of a channel. The product is taken in
  // float32 and only then cast to the working type.
  foldedWeight_ = tensor::astype(
      tensor::astype(depthwise_conv->weight, tensor::float32) * tensor::reshape(scale, {d, 1, 1}), dtype);
  const Array b =
      depthwise_conv->bias.isNull() ? tensor::zeros({d}) : tensor::astype(depthwise_conv->bias, tensor::float32);
  foldedBias_ = tensor::astype((b - bn.running_mean) * scale + bn.bias, dtype);
  tensor::eval(foldedWeight_, foldedBias_);
}

Array ConformerConvolution::operator()(const Array& x, const Array& timeMask) const {
  const int64_t d = x.shape(2);
  Array h = pointwise(x, pointwise_conv1->weight, pointwise_conv1->bias);
  h = tensor::sliceAxis(h, -1, 0, d) * tensor::sigmoid(tensor::sliceAxis(h, -1, d, 2 * d));
  // Zeroes padded frames before the depthwise step, the only one here that mixes neighbouring
  // frames; otherwise padding would leak into the last valid ones.
  if (!timeMask.isNull()) h = h * timeMask;
  const auto& dw = *depthwise_conv;
  // The folded weight and bias already contain the batch norm, so no separate step follows.
  h = tensor::conv1d(h, foldedWeight_, dw.stride, dw.padding, dw.dilation, dw.groups) + foldedBias_;
  h = tensor::silu(h);
  return pointwise(h, pointwise_conv2->weight, pointwise_conv2->bias);
}

ConformerLayer::ConformerLayer(const EncoderSizes& s) {
  const int64_t d = s.dModel;
  registerChild("norm_feed_forward1", norm_feed_forward1 = std::make_shared<nn::LayerNorm>(d));
  registerChild("feed_forward1",
                feed_forward1 = std::make_shared<ConformerFeedForward>(d, d * s.ffExpansion, s.useBias));
  registerChild("norm_self_att", norm_self_att = std::make_shared<nn::LayerNorm>(d));
  registerChild("self_attn", self_attn = std::make_shared<RelPositionMultiHeadAttention>(d, s.heads, s.useBias));
  registerChild("norm_conv", norm_conv = std::make_shared<nn::LayerNorm>(d));
  registerChild("conv", conv = std::make_shared<ConformerConvolution>(d, s.convKernel, s.useBias));
  registerChild("norm_feed_forward2", norm_feed_forward2 = std::make_shared<nn::LayerNorm>(d));
  registerChild("feed_forward2",
                feed_forward2 = std::make_shared<ConformerFeedForward>(d, d * s.ffExpansion, s.useBias));
  registerChild("norm_out", norm_out = std::make_shared<nn::LayerNorm>(d));
}

// Applies two half-weighted feed-forward steps around attention and convolution, then a closing
// norm. Each branch normalises the float32 sum, works in dtype and is cast back before it is
// added, so rounding in a narrow type does not build up in the residual.
Array ConformerLayer::operator()(const Array& residual, const Array& posEmb, const Array& keyMask,
                                 const Array& timeMask, tensor::Dtype dtype) const {
  const auto in = [&](const nn::LayerNorm& norm, const Array& r) { return tensor::astype(norm(r), dtype); };
  const auto back = [](const Array& y) { return tensor::astype(y, tensor::float32); };
  Array r = residual;
  r = r + back((*feed_forward1)(in(*norm_feed_forward1, r))) * 0.5f;
  r = r + back((*self_attn)(in(*norm_self_att, r), posEmb, keyMask));
  r = r + back((*conv)(in(*norm_conv, r), timeMask));
  r = r + back((*feed_forward2)(in(*norm_feed_forward2, r))) * 0.5f;
  return (*norm_out)(r);
}

FastConformerEncoder::FastConformerEncoder(const EncoderSizes& s) : sizes(s) {
  registerChild("pre_encode", pre_encode = std::make_shared<ConvSubsampling>(s));
  layers.resize(static_cast<size_t>(s.layers));
  for (auto& layer : layers) layer = std::make_shared<ConformerLayer>(s);
  registerChildList("layers", layers);
}

void FastConformerEncoder::load(const nn::Parameters& weights, tensor::Dtype dtype) {
  dtype_ = dtype;
  // The predicate picks out layer norms, batch norms and position biases by name. "batch_norm"
  // needs its own test because ".norm_" requires a dot right before "norm".
  audio::ml::loadWeights(*this, weights, dtype, [](const std::string& name) {
    return name.find(".norm_") != std::string::npos || name.find("batch_norm") != std::string::npos ||
           name.find("pos_bias") != std::string::npos;
  });
  // Folding has to follow loading; before it the batch norms hold only their initial values.
  for (auto& layer : layers) layer->conv->fold(dtype);
}

// Sine and cosine table for the offsets frames - 1 down to -(frames - 1): 3 frames give rows for
// 2, 1, 0, -1, -2. The attention's strided view depends on this descending order. Even columns
// hold sines and odd ones cosines at the same rate; the check on j + 1 covers an odd dModel.
Array FastConformerEncoder::relativePositions(int64_t frames, int64_t dModel) {
  const int64_t n = 2 * frames - 1;
  std::vector<float> table(static_cast<size_t>(n * dModel));
  for (int64_t i = 0; i < n; ++i) {
    const float position = static_cast<float>(frames - 1 - i);
    for (int64_t j = 0; j < dModel; j += 2) {
      const float rate = std::exp(static_cast<float>(j) * -(std::log(10000.0f) / static_cast<float>(dModel)));
      table[static_cast<size_t>(i * dModel + j)] = std::sin(position * rate);
      if (j + 1 < dModel) table[static_cast<size_t>(i * dModel + j + 1)] = std::cos(position * rate);
    }
  }
  return Array::fromVector(table, {1, n, dModel});
}

FastConformerEncoder::Output FastConformerEncoder::operator()(const Array& mel, int64_t validFrames) const {
  // Mel arrives as [1, bins, frames], while the subsampling expects time before bins.
  Array x = tensor::transpose(tensor::astype(mel, dtype_), {0, 2, 1});
  x = tensor::astype((*pre_encode)(x), tensor::float32);
  if (sizes.xscaling) x = x * std::sqrt(static_cast<float>(sizes.dModel));
  const int64_t frames = x.shape(1);
  // The subsampled count of valid frames is capped at the frames that really came out, so the mask
  // loop and the returned length stay in range.
  const int64_t valid = std::min(sizes.subsampledLength(validFrames), frames);

  Array pos;
  {
    // Keeps one table, for the latest frame count, and rebuilds it when the count changes. The
    // local handle is taken under the lock, so a concurrent call with another length cannot swap
    // the table during this pass.
    std::lock_guard<std::mutex> hold(positionsLock_);
    if (positions_.first != frames)
      positions_ = {frames, tensor::astype(relativePositions(frames, sizes.dModel), dtype_)};
    pos = positions_.second;
  }
  Array keyMask, timeMask;
  // Without padding both masks stay null and the layers skip masking. With 13 frames and 10 valid,
  // keys 10 to 12 get -1e9 and their times 0. The key mask broadcasts over heads and queries:
  // padded frames are hidden as keys but still produce output rows, so the caller needs the
  // returned valid count.
  if (valid < frames) {
    std::vector<float> keys(static_cast<size_t>(frames), 0.0f), times(static_cast<size_t>(frames), 1.0f);
    for (int64_t j = valid; j < frames; ++j) keys[j] = -1e9f, times[j] = 0.0f;
    keyMask = Array::fromVector(keys, {1, 1, 1, frames});
    timeMask = tensor::astype(Array::fromVector(times, {1, frames, 1}), dtype_);
  }
  for (const auto& layer : layers) x = (*layer)(x, pos, keyMask, timeMask, dtype_);
  return {x, valid};
}

}  // namespace parakeet
