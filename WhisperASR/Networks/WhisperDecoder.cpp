/*
 * Builds the decoder's modules, loads their weights and runs one token at a time through them.
 * step() keeps no state between calls: it reads the caches it is given and returns the new key and
 * value of each layer, which the caller has to store before the next position. The running sum x
 * stays in float32, while attention and feed-forward take their inputs in the dtype that load()
 * recorded, so load() comes before step().
 */
#include "WhisperASR/Networks/WhisperDecoder.h"

#include <stdexcept>

#include "AudioCommon/CoreML/NetworkWeights.h"
#include "Tensor/Ops.h"

namespace whisper {

using tensor::Array;

// encoder_attn is built without key and value projections, so its k_proj and v_proj stay null and
// step() has to supply ready-made keys and values.
WhisperDecoderLayer::WhisperDecoderLayer(int64_t d, int64_t heads, int64_t ffn) {
  registerChild("self_attn", self_attn = std::make_shared<WhisperAttention>(d, heads));
  registerChild("self_attn_layer_norm", self_attn_layer_norm = std::make_shared<tensor::nn::LayerNorm>(d));
  registerChild("encoder_attn", encoder_attn = std::make_shared<WhisperAttention>(d, heads, false));
  registerChild("encoder_attn_layer_norm", encoder_attn_layer_norm = std::make_shared<tensor::nn::LayerNorm>(d));
  registerChild("fc1", fc1 = std::make_shared<tensor::nn::Linear>(d, ffn));
  registerChild("fc2", fc2 = std::make_shared<tensor::nn::Linear>(ffn, d));
  registerChild("final_layer_norm", final_layer_norm = std::make_shared<tensor::nn::LayerNorm>(d));
}

WhisperDecoder::WhisperDecoder(const WhisperSizes& s) : sizes(s) {
  registerChild("embed_tokens", embed_tokens = std::make_shared<tensor::nn::Embedding>(s.vocabSize, s.dModel));
  registerChild("embed_positions",
                embed_positions = std::make_shared<tensor::nn::Embedding>(s.targetPositions, s.dModel));
  layers.resize(static_cast<size_t>(s.decoderLayers));
  for (auto& l : layers) l = std::make_shared<WhisperDecoderLayer>(s.dModel, s.decoderHeads, s.decoderFfn);
  registerChildList("layers", layers);
  registerChild("layer_norm", layer_norm = std::make_shared<tensor::nn::LayerNorm>(s.dModel));
  // Runs after the layers are filled, because it takes the addresses of their projection members.
  // The order query, key, value is the order in which step() reads qkv[0], qkv[1] and qkv[2].
  for (const auto& l : layers)
    selfProjections_.push_back(
        std::make_unique<tensor::nn::LinearStack>(std::vector<const std::shared_ptr<tensor::nn::Linear>*>{
            &l->self_attn->q_proj, &l->self_attn->k_proj, &l->self_attn->v_proj}));
}

void WhisperDecoder::load(const tensor::nn::Parameters& weights, tensor::Dtype dtype) {
  dtype_ = dtype;
  // The substrings select the layer norms and the position table, the weights that step() applies
  // directly to the float32 running sum.
  audio::ml::loadWeights(*this, weights, dtype, [](const std::string& name) {
    return name.find("layer_norm") != std::string::npos || name.find("embed_positions") != std::string::npos;
  });
}

WhisperDecoder::StepOutput WhisperDecoder::step(const StepInput& in) const {
  const int64_t d = sizes.dModel, L = in.keyCache.shape(3), H = sizes.decoderHeads;
  // Both indices are signed, so negatives are refused too, before either one selects a table row.
  if (in.token < 0 || in.token >= sizes.vocabSize)
    throw std::out_of_range("token " + std::to_string(in.token) + " is outside the vocabulary");
  if (in.position < 0 || in.position >= sizes.targetPositions)
    throw std::out_of_range("position " + std::to_string(in.position) + " is outside the position table");
  Array x = tensor::astype(tensor::take(embed_tokens->weight, static_cast<int64_t>(in.token), 0), tensor::float32) +
            tensor::take(embed_positions->weight, static_cast<int64_t>(in.position), 0);
  x = tensor::reshape(x, {1, 1, d});
  // The cache holds the earlier positions; this step's own key and value are not in it yet (the
  // caller writes them from the updates), so the attention sees the cache without the column under
  // the update mask, and the new key and value after it.
  const Array cacheMask =
      tensor::astype(in.paddingMask, tensor::float32) - 10000.0f * tensor::astype(in.updateMask, tensor::float32);
  // The appended zero is the column of this step's own key, which is always visible. With L = 4,
  // position 2 and padding [0, 0, 0, -10000], the result is [0, 0, -10000, -10000, 0].
  const Array mask = tensor::reshape(tensor::concatenate({cacheMask, tensor::zeros({1, 1})}, 1), {1, 1, 1, L + 1});
  std::vector<Array> keyUpdates, valueUpdates;
  for (size_t l = 0; l < layers.size(); ++l) {
    const auto& layer = *layers[l];
    const auto& sa = *layer.self_attn;
    const Array h = tensor::astype((*layer.self_attn_layer_norm)(x), dtype_);
    const std::vector<Array> qkv = (*selfProjections_[l])(h);
    // Taken before the heads are split, so each update is a flat column of d values, in layer
    // order like the cache rows.
    keyUpdates.push_back(tensor::reshape(tensor::astype(qkv[1], tensor::float32), {d}));
    valueUpdates.push_back(tensor::reshape(tensor::astype(qkv[2], tensor::float32), {d}));
    // This layer's cache rows l·d … (l + 1)·d − 1 as heads of positions × width: a view of the
    // channel-major float16 cache.
    const auto cached = [&](const Array& cache) {
      // With d = 512, layer 1 reads rows 512 to 1023. The transpose then gives [1, H, L, d / H],
      // the layout split() produces for the step's own key and value.
      const Array rows = tensor::sliceAxis(cache, 1, static_cast<int64_t>(l) * d, static_cast<int64_t>(l + 1) * d);
      return tensor::transpose(tensor::reshape(rows, {1, H, d / H, L}), {0, 1, 3, 2});
    };
    // The cache piece comes first and the step's own second, matching the mask's L columns
    // followed by one.
    x = x + tensor::astype(sa.attend(sa.split(qkv[0]), {cached(in.keyCache), sa.split(qkv[1])},
                                     {cached(in.valueCache), sa.split(qkv[2])}, mask),
                           tensor::float32);

    const auto& ca = *layer.encoder_attn;
    const Array c = tensor::astype((*layer.encoder_attn_layer_norm)(x), dtype_);
    // Views of this layer's rows of the encoder's keys and values.
    const auto crossRows = [&](int64_t i) {
      const Array& all = in.crossKeysAndValues;
      return tensor::reshape(tensor::sliceAxis(all, 1, i, i + 1), {1, all.shape(2), all.shape(3)});
    };
    // Keys and values alternate as crossKeysAndValues() of the encoder stacks them: layer 3 reads
    // rows 6 and 7.
    const Array ck = crossRows(static_cast<int64_t>(2 * l)), cv = crossRows(static_cast<int64_t>(2 * l + 1));
    // The null mask lets the token attend to all encoder frames.
    x = x + tensor::astype(ca.attend(ca.split((*ca.q_proj)(c)), std::vector<Array>{ca.split(ck)},
                                     std::vector<Array>{ca.split(cv)}, Array()),
                           tensor::float32);

    const Array f = tensor::astype((*layer.final_layer_norm)(x), dtype_);
    x = x + tensor::astype((*layer.fc2)(tensor::gelu((*layer.fc1)(f))), tensor::float32);
  }
  const Array out = tensor::astype((*layer_norm)(x), dtype_);
  StepOutput o;
  o.logits = tensor::astype(embed_tokens->asLinear(out), tensor::float32);
  const int64_t D = sizes.cacheDim();
  // The concatenation holds layers × d values, so cacheDim() has to equal that product for the
  // reshape to hold.
  o.keyUpdates = tensor::reshape(tensor::concatenate(keyUpdates, 0), {1, D, 1, 1});
  o.valueUpdates = tensor::reshape(tensor::concatenate(valueUpdates, 0), {1, D, 1, 1});
  return o;
}

}  // namespace whisper
