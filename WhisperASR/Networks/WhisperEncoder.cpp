/*
 * Turns a mel window into encoded frames, then into the keys and values the decoder's
 * cross-attention reads. encode() runs first and its result goes to crossKeysAndValues(), which
 * needs to run only once per window however many tokens are decoded. Both convert their input to
 * the dtype recorded by load(), while the sum passed between layers stays in float32.
 */
#include "WhisperASR/Networks/WhisperEncoder.h"

#include "AudioCommon/CoreML/NetworkWeights.h"
#include "Tensor/Ops.h"

namespace whisper {

using tensor::Array;

WhisperEncoderLayer::WhisperEncoderLayer(int64_t d, int64_t heads, int64_t ffn) {
  registerChild("self_attn", self_attn = std::make_shared<WhisperAttention>(d, heads));
  registerChild("self_attn_layer_norm", self_attn_layer_norm = std::make_shared<tensor::nn::LayerNorm>(d));
  registerChild("fc1", fc1 = std::make_shared<tensor::nn::Linear>(d, ffn));
  registerChild("fc2", fc2 = std::make_shared<tensor::nn::Linear>(ffn, d));
  registerChild("final_layer_norm", final_layer_norm = std::make_shared<tensor::nn::LayerNorm>(d));
}

// Each branch normalises the float32 sum, computes in dtype and is cast back before it is added,
// so rounding in a narrower dtype does not build up in the sum itself. The null mask lets all
// frames attend to each other.
Array WhisperEncoderLayer::operator()(const Array& x, tensor::Dtype dtype) const {
  const Array h = tensor::astype((*self_attn_layer_norm)(x), dtype);
  const auto& a = *self_attn;
  Array r =
      x + tensor::astype(a.attend(a.split((*a.q_proj)(h)), a.split((*a.k_proj)(h)), a.split((*a.v_proj)(h)), Array()),
                         tensor::float32);
  const Array f = tensor::astype((*final_layer_norm)(r), dtype);
  return r + tensor::astype((*fc2)(tensor::gelu((*fc1)(f))), tensor::float32);
}

WhisperCrossProjection::WhisperCrossProjection(int64_t d) {
  registerChild("k_proj", k_proj = std::make_shared<tensor::nn::Linear>(d, d, false));
  registerChild("v_proj", v_proj = std::make_shared<tensor::nn::Linear>(d, d, true));
}

WhisperEncoder::WhisperEncoder(const WhisperSizes& s) : sizes(s) {
  registerChild("conv1", conv1 = std::make_shared<tensor::nn::Conv1d>(s.melBins, s.dModel, 3, 1, 1));
  // Stride 2 with kernel 3 and padding 1 halves the length: 3000 frames become 1500.
  registerChild("conv2", conv2 = std::make_shared<tensor::nn::Conv1d>(s.dModel, s.dModel, 3, 2, 1));
  registerChild("embed_positions",
                embed_positions = std::make_shared<tensor::nn::Embedding>(s.sourcePositions, s.dModel));
  layers.resize(static_cast<size_t>(s.encoderLayers));
  for (auto& l : layers) l = std::make_shared<WhisperEncoderLayer>(s.dModel, s.encoderHeads, s.encoderFfn);
  registerChildList("layers", layers);
  registerChild("layer_norm", layer_norm = std::make_shared<tensor::nn::LayerNorm>(s.dModel));
  // Sized by the decoder's layer count, not the encoder's, since each entry serves one decoder
  // layer.
  cross.resize(static_cast<size_t>(s.decoderLayers));
  for (auto& c : cross) c = std::make_shared<WhisperCrossProjection>(s.dModel);
  registerChildList("cross", cross);
}

void WhisperEncoder::load(const tensor::nn::Parameters& weights, tensor::Dtype dtype) {
  dtype_ = dtype;
  audio::ml::loadWeights(*this, weights, dtype, [](const std::string& name) {
    return name.find("layer_norm") != std::string::npos || name.find("embed_positions") != std::string::npos;
  });
}

Array WhisperEncoder::encode(const Array& mel) const {
  Array x = tensor::transpose(tensor::astype(mel, dtype_), {0, 2, 1});  // [1, frames, mels]
  x = tensor::gelu((*conv1)(x));
  x = tensor::gelu((*conv2)(x));
  const int64_t frames = x.shape(1);
  // The frame count is read after the striding, so a shorter window uses just the first positions.
  // It must not exceed sourcePositions, the rows the table has.
  x = tensor::astype(x, tensor::float32) + tensor::sliceAxis(embed_positions->weight, 0, 0, frames);
  for (const auto& layer : layers) x = (*layer)(x, dtype_);
  return (*layer_norm)(x);
}

// Dropping the batch axis requires a batch of one. The pushes give the order k0, v0, k1, v1 and so
// on, so decoder layer l finds its pair at rows 2l and 2l + 1; changing the order here breaks the
// decoder's indexing.
Array WhisperEncoder::crossKeysAndValues(const Array& encoded) const {
  const Array h = tensor::astype(encoded, dtype_);
  std::vector<Array> parts;
  for (const auto& c : cross) {
    parts.push_back(tensor::squeeze((*c->k_proj)(h), 0));
    parts.push_back(tensor::squeeze((*c->v_proj)(h), 0));
  }
  return tensor::expandDims(tensor::stack(parts, 0), 0);
}

}  // namespace whisper
