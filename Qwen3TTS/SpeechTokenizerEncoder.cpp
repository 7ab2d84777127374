/*
 * Turns a whole clip of samples into codebook indices in one pass: strided convolutions shorten
 * it, attention mixes the steps causally, a last convolution halves the rate and the quantizer
 * picks the codes. Between the stages data is laid out [batch, time, channels]; the codes put the
 * codebook axis before time. No call keeps state for the next one, so a clip encoded in pieces may
 * get other codes around the cuts. Codebooks start as zeros, so weights have to be loaded before
 * the codes mean anything.
 */
#include "Qwen3TTS/SpeechTokenizerEncoder.h"

#include <cmath>
#include <stdexcept>

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace qwen3tts {

using tensor::Array;

MimiConv1d::MimiConv1d(int64_t inC, int64_t outC, int k, int s, int d, bool bias, bool edge)
    : kSize(k), stride(s), dilation(d), padEdge(edge) {
  // The padding argument is 0 because operator() pads by itself, with different amounts on the two
  // sides.
  registerChild("conv", conv = std::make_shared<tensor::nn::Conv1d>(inC, outC, k, s, 0, d, 1, bias));
}

Array MimiConv1d::operator()(const Array& x) const {
  const int64_t T = x.shape(1);
  // K is the span of the dilated kernel, N the number of outputs, E the right padding that
  // completes the last one. The result has ceil(T / stride) steps, at least one. With kSize 8,
  // stride 4, dilation 1 and T = 10: K = 8, P = 4, N = ceil(6 / 4 + 1) = 3, L = 12, E = 2, and the
  // 16 padded steps give (16 − 8) / 4 + 1 = 3 outputs. The span must not be shorter than the
  // stride, or P turns negative.
  const int64_t K = (kSize - 1) * dilation + 1, P = K - stride;
  const int64_t N = int64_t(std::ceil(double(std::max<int64_t>(0, T + P - K)) / double(stride) + 1.0));
  const int64_t L = (N - 1) * stride + K - P, E = std::max<int64_t>(0, L - T);
  const Array padded =
      tensor::pad(x, {{0, 0}, {P, E}, {0, 0}}, 0.0, padEdge ? tensor::PadMode::Edge : tensor::PadMode::Constant);
  return (*conv)(padded);
}

// Narrows the channels by c.compress and widens them again, 64 to 32 to 64 in the first stage.
// Both convolutions have stride 1 and keep the length, which the sum with the input relies on.
MimiResnetBlock::MimiResnetBlock(int64_t dim, const MimiEncoderConfig& c, int dilation) {
  registerChild("convA", convA = std::make_shared<MimiConv1d>(dim, dim / c.compress, int(c.residualKSize), 1, dilation,
                                                              true, false));
  registerChild("convB", convB = std::make_shared<MimiConv1d>(dim / c.compress, dim, 1, 1, 1, true, false));
}

Array MimiResnetBlock::operator()(const Array& x) const { return x + (*convB)(tensor::elu((*convA)(tensor::elu(x)))); }

MimiEncoderLayer::MimiEncoderLayer(int64_t dim, int64_t ratio, const MimiEncoderConfig& c) {
  int64_t dilation = 1;
  // Dilation grows by dilationBase per block: 1, 2, 4 and so on. The default single block uses
  // only 1.
  for (int64_t i = 0; i < c.nResidualLayers; ++i, dilation *= c.dilationBase)
    residuals.push_back(std::make_shared<MimiResnetBlock>(dim, c, int(dilation)));
  registerChildList("residuals", residuals);
  registerChild("downsample",
                downsample = std::make_shared<MimiConv1d>(dim, 2 * dim, int(2 * ratio), int(ratio), 1, true, false));
}

Array MimiEncoderLayer::operator()(const Array& x) const {
  Array h = x;
  for (const auto& r : residuals) h = (*r)(h);
  return (*downsample)(tensor::elu(h));
}

MimiSeanetEncoder::MimiSeanetEncoder(const MimiEncoderConfig& c) {
  registerChild("initConv",
                initConv = std::make_shared<MimiConv1d>(c.channels, c.nFilters, int(c.kSize), 1, 1, true, false));
  const size_t count = c.ratios.size();
  // The ratios are read from the back: {8, 6, 5, 4} gives strides 4, 5, 6, 8, together 960. Widths
  // double per stage, 64, 128, 256, 512, so finalConv receives 64 << 4 = 1024 channels.
  for (size_t j = 0; j < count; ++j)
    layers.push_back(std::make_shared<MimiEncoderLayer>(c.nFilters << j, c.ratios[count - 1 - j], c));
  registerChildList("layers", layers);
  registerChild("finalConv", finalConv = std::make_shared<MimiConv1d>(c.nFilters << count, c.dimension,
                                                                      int(c.lastKSize), 1, 1, true, false));
}

Array MimiSeanetEncoder::operator()(const Array& x) const {
  Array h = (*initConv)(x);
  for (const auto& layer : layers) h = (*layer)(h);
  return (*finalConv)(tensor::elu(h));
}

MimiTransformerLayer::MimiTransformerLayer(const MimiEncoderConfig& c)
    : numHeads(c.numHeads), headDim(c.headDim), scale(1.0f / std::sqrt(float(c.headDim))), ropeTheta(c.ropeTheta) {
  using tensor::nn::Linear;
  registerChild("input_layernorm", inputLayernorm = std::make_shared<tensor::nn::LayerNorm>(c.dimension, 1e-5f));
  registerChild("post_attention_layernorm",
                postAttnLayernorm = std::make_shared<tensor::nn::LayerNorm>(c.dimension, 1e-5f));
  registerChild("q_proj", qProj = std::make_shared<Linear>(c.dimension, c.numHeads * c.headDim, false));
  registerChild("k_proj", kProj = std::make_shared<Linear>(c.dimension, c.numHeads * c.headDim, false));
  registerChild("v_proj", vProj = std::make_shared<Linear>(c.dimension, c.numHeads * c.headDim, false));
  registerChild("o_proj", oProj = std::make_shared<Linear>(c.numHeads * c.headDim, c.dimension, false));
  registerChild("fc1", fc1 = std::make_shared<Linear>(c.dimension, c.intermediateSize, false));
  registerChild("fc2", fc2 = std::make_shared<Linear>(c.intermediateSize, c.dimension, false));
  // Per-channel gains on the two residual branches; ones are neutral until loaded values replace
  // them.
  selfAttnScale = tensor::ones({c.dimension});
  mlpScale = tensor::ones({c.dimension});
  registerParameter("self_attn_scale", selfAttnScale);
  registerParameter("mlp_scale", mlpScale);
}

Array MimiTransformerLayer::operator()(const Array& x, const Array& mask) const {
  const int64_t B = x.shape(0), T = x.shape(1);
  const Array h = (*inputLayernorm)(x);
  auto heads = [&](const Array& a) {
    return tensor::transpose(tensor::reshape(a, {B, T, numHeads, headDim}), {0, 2, 1, 3});
  };
  Array q = heads((*qProj)(h)), k = heads((*kProj)(h)), v = heads((*vProj)(h));
  // Positions start at 0 because the whole sequence arrives at once, with no cached steps before
  // it.
  q = tensor::fast::rope(q, int(headDim), false, ropeTheta, 1.0f, int64_t(0));
  k = tensor::fast::rope(k, int(headDim), false, ropeTheta, 1.0f, int64_t(0));
  Array a = tensor::fast::scaledDotProductAttention(q, k, v, scale, tensor::astype(mask, q.dtype()));
  a = (*oProj)(tensor::reshape(tensor::transpose(a, {0, 2, 1, 3}), {B, T, numHeads * headDim}));
  const Array y = x + selfAttnScale * a;
  return y + mlpScale * (*fc2)(tensor::gelu((*fc1)((*postAttnLayernorm)(y))));
}

MimiEncoderTransformer::MimiEncoderTransformer(const MimiEncoderConfig& c) {
  for (int64_t i = 0; i < c.numLayers; ++i) layers.push_back(std::make_shared<MimiTransformerLayer>(c));
  registerChildList("layers", layers);
}

Array MimiEncoderTransformer::operator()(const Array& x) const {
  const int64_t T = x.shape(1);
  const Array rows = tensor::reshape(tensor::arange(T), {T, 1}), cols = tensor::reshape(tensor::arange(T), {1, T});
  // The mask is added to the attention scores: row t may look at columns 0 to t. For T = 3 the
  // first row is 0 followed by two huge negative values, which softmax turns into zero weight.
  const Array mask = tensor::where(tensor::greater(cols, rows), Array(-3.4028235e38f), Array(0.0f));
  Array h = x;
  for (const auto& layer : layers) h = (*layer)(h, mask);
  return h;
}

MimiEuclideanCodebook::MimiEuclideanCodebook(int64_t size, int64_t d) : dim(d) {
  embedSum = tensor::zeros({size, d});
  clusterUsage = tensor::zeros({size});
  registerParameter("embed_sum", embedSum);
  registerParameter("cluster_usage", clusterUsage);
}

Array MimiEuclideanCodebook::embedding() const {
  // The floor keeps a row with a usage count of 0 from dividing by zero.
  return embedSum / tensor::expandDims(tensor::maximum(clusterUsage, Array(1e-5f)), 1);
}

Array MimiEuclideanCodebook::encode(const Array& x, const Array& e, const Array& c2) const {
  const int64_t B = x.shape(0), T = x.shape(1);
  const Array flat = tensor::reshape(x, {B * T, dim});
  // With c2 = |e|² / 2 a score equals (|x − e|² − |x|²) / 2, and |x|² is the same for all rows, so
  // the smallest score marks the nearest row. In one dimension, x = 3 against rows 1 and 4 scores
  // 0.5 − 3 = −2.5 and 8 − 12 = −4: the second row wins.
  const Array scores = c2 - tensor::matmul(flat, tensor::transpose(e));
  return tensor::reshape(tensor::argmin(scores, -1), {B, T});
}

Array MimiEuclideanCodebook::decode(const Array& indices, const Array& e) const {
  const int64_t B = indices.shape(0), T = indices.shape(1);
  return tensor::reshape(tensor::take(e, tensor::reshape(indices, {-1}), 0), {B, T, dim});
}

MimiResidualVQ::MimiResidualVQ(int64_t nq, const MimiEncoderConfig& c) {
  registerChild("input_proj",
                inputProj = std::make_shared<MimiConv1d>(c.dimension, c.codebookDim, 1, 1, 1, false, false));
  for (int64_t i = 0; i < nq; ++i)
    codebooks.push_back(std::make_shared<MimiEuclideanCodebook>(c.codebookSize, c.codebookDim));
  registerChildList("codebooks", codebooks);
}

Array MimiResidualVQ::encode(const Array& x) const {
  Array r = (*inputProj)(x);
  std::vector<Array> kept;
  // Each codebook codes what the earlier ones left over, so their order is part of the code's
  // meaning. Search and subtraction must use the same table e, or the remainder would not belong
  // to the chosen index.
  for (const auto& cb : codebooks) {
    const Array e = cb->embedding();
    const Array c2 = 0.5f * tensor::sum(tensor::square(e), -1);
    const Array idx = cb->encode(r, e, c2);
    r = r - cb->decode(idx, e);
    kept.push_back(tensor::expandDims(idx, 1));
  }
  return tensor::concatenate(kept, 1);
}

MimiSplitRVQ::MimiSplitRVQ(const MimiEncoderConfig& c) {
  registerChild("semantic_rvq", semanticRVQ = std::make_shared<MimiResidualVQ>(c.numSemanticQuantizers, c));
  registerChild("acoustic_rvq",
                acousticRVQ = std::make_shared<MimiResidualVQ>(c.validNumQuantizers - c.numSemanticQuantizers, c));
}

Array MimiSplitRVQ::encode(const Array& x) const {
  // Both groups start from the same x, each through its own projection; the acoustic one does not
  // receive the semantic remainder.
  return tensor::concatenate({semanticRVQ->encode(x), acousticRVQ->encode(x)}, 1);
}

SpeechTokenizerEncoder::SpeechTokenizerEncoder(const SpeechTokenizerDecoderConfig&)
    : SpeechTokenizerEncoder(MimiEncoderConfig{}) {}

SpeechTokenizerEncoder::SpeechTokenizerEncoder(const MimiEncoderConfig& c) : cfg(c) {
  registerChild("seanet", seanet = std::make_shared<MimiSeanetEncoder>(c));
  registerChild("transformer", transformer = std::make_shared<MimiEncoderTransformer>(c));
  // c.compress sets this kernel and stride, 4 and 2 by default, as well as the residual blocks'
  // bottleneck, so changing it also changes the frame rate. This is the one convolution here
  // padded with edge values.
  registerChild("downsample", downsample = std::make_shared<MimiConv1d>(c.dimension, c.dimension, int(2 * c.compress),
                                                                        int(c.compress), 1, false, true));
  registerChild("quantizer", quantizer = std::make_shared<MimiSplitRVQ>(c));
}

Array SpeechTokenizerEncoder::encode(const std::vector<float>& samples) const {
  // Without this check the padding arithmetic would make at least one step out of nothing, and so
  // a frame of codes for no sound.
  if (samples.empty()) throw std::invalid_argument("SpeechTokenizerEncoder: no samples");
  Array x = Array::fromVector(samples, {1, int64_t(samples.size()), 1});
  // Each strided stage rounds its length up: 24000 samples become 6000, 1200, 200 and 25 steps
  // here, then 13 frames after the downsampling.
  x = (*seanet)(x);
  x = (*transformer)(x);
  x = (*downsample)(x);
  return quantizer->encode(x);
}

}  // namespace qwen3tts
