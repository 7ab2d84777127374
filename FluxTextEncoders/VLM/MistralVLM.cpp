/*
 * Joins an image to a prompt and runs the result through the decoder. Pixels pass through
 * encodeImage() to become projected features, mergeEmbeddings() puts these into the embedded
 * prompt, and the language model then returns either logits or hidden states. The calls that take
 * both pixels and ids share a cache holding the features of one image, so repeated prompts about
 * the same picture skip the vision tower. The memory settings are copied to the submodules just
 * before they run, so a change to memoryConfig takes effect on the next pass.
 */
#include "FluxTextEncoders/VLM/MistralVLM.h"

#include <cstring>

#include "FluxTextEncoders/Model/MistralModelError.h"
#include "FluxTextEncoders/VLM/VLMDebug.h"
#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;

namespace {

// Goes over the whole array twice, so the callers ask for it only while debugging is active.
std::string stats(const Array& a) {
  return "mean=" + std::to_string(VLMDebug::mean(a)) + ", std=" + std::to_string(VLMDebug::std(a));
}

}  // namespace

// The registered names are the first part of the parameter keys and have to agree with the
// checkpoint prefixes that loading relies on, such as "vision_tower." and
// "language_model.lm_head.".
MistralVLM::MistralVLM(const MistralVLMConfig& c) : config(c) {
  registerChild("vision_tower", vision_tower = std::make_shared<VisionModel>(c.visionConfig));
  registerChild("multi_modal_projector",
                multi_modal_projector = std::make_shared<MultiModalProjector>(c.projectorConfig));
  registerChild("language_model", language_model = std::make_shared<MistralForCausalLM>(c.textConfig));
}

uint64_t MistralVLM::computePixelHash(const Array& pixels) {
  // FNV-1a over the shape and every value: two images of one shape never share features.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  for (int i = 0; i < pixels.ndim(); ++i) {
    const int64_t d = pixels.shape(i);
    // Hashing the sides keeps apart images with the same values in another arrangement, such as
    // [1, 2, 8, 3] and [1, 4, 4, 3].
    mix(&d, sizeof d);
  }
  // Converting to float32 first makes the hash independent of the type the pixels are stored in.
  const auto values = tensor::astype(pixels, tensor::float32).toVector<float>();
  mix(values.data(), values.size() * sizeof(float));
  return h;
}

// The hash is computed on every call, a cache hit included, which means reading all the pixels.
// With useCache off, the stored entry is neither used nor replaced.
MistralVLM::EncodedImage MistralVLM::encodeImage(const Array& pixels, bool useCache) {
  const uint64_t hash = computePixelHash(pixels);
  if (useCache && cachedVisionEmbeddings && cachedPixelHash == hash) {
    if (VLMDebug::active()) VLMDebug::line("[Vision] Using cached embeddings (hash: " + std::to_string(hash) + ")");
    return {*cachedVisionEmbeddings, cachedPatchesH, cachedPatchesW};
  }
  const bool debug = VLMDebug::active();
  if (debug) {
    VLMDebug::line("[Vision] Input pixel values shape: " + VLMDebug::shape(pixels));
    VLMDebug::line("[Vision] Pixel values - " + stats(pixels));
  }
  vision_tower->vision_model->memoryConfig = memoryConfig;
  const Array features = (*vision_tower)(pixels);
  // Counted after the early return above, so a cache hit leaves it unchanged.
  ++visionRuns;
  if (debug)
    VLMDebug::line("[Vision] Vision encoder output shape: " + VLMDebug::shape(features) + ", " + stats(features));
  const int64_t p = config.visionConfig.patchSize;
  // Axes 1 and 2 are height and width. Division drops a partial patch: with a patch size of 14, a
  // side of 100 pixels gives 7 patches.
  const int64_t pH = pixels.shape(1) / p, pW = pixels.shape(2) / p;
  Array embeddings = (*multi_modal_projector)(features, pH, pW);
  // Evaluated before being stored, so that a later hit finds finished values.
  embeddings.eval();
  if (debug)
    VLMDebug::line("[Vision] Projector output shape: " + VLMDebug::shape(embeddings) + ", " + stats(embeddings));
  if (useCache) {
    cachedVisionEmbeddings = embeddings;
    cachedPixelHash = hash;
    cachedPatchesH = pH;
    cachedPatchesW = pW;
    if (debug) VLMDebug::line("[Vision] Cached new embeddings (hash: " + std::to_string(hash) + ")");
  }
  return {embeddings, pH, pW};
}

// Rounds down to whole patches and then to whole merge blocks. With patch size 14 and merge size
// 2, 100 x 56 pixels give 7 x 4 patches and 3 x 2 = 6 tokens.
int64_t MistralVLM::getNumImageTokens(int64_t imageHeight, int64_t imageWidth) const {
  const int64_t p = config.visionConfig.patchSize, m = config.projectorConfig.spatialMergeSize;
  return ((imageHeight / p) / m) * ((imageWidth / p) / m);
}

// Works on batch entry 0 only. For ids [5, 10, 10, 7], image token 10 and two features, row
// becomes [0, 0, 1, 0] and useImage [0, 1, 1, 0]. The zeros at text positions are placeholders:
// take() needs a valid row everywhere, and the mask discards what it fetched there. Surplus
// features are left out.
Array MistralVLM::mergeEmbeddings(const Array& tokens, const Array& features, const Array& inputIds,
                                  int64_t imageTokenIndex) {
  const Array image = features.ndim() == 3 ? tensor::take(features, 0, 0) : features;  // [M, D]
  const int64_t M = image.shape(0), L = tokens.shape(1);
  const auto ids = tensor::astype(tensor::reshape(inputIds, {-1}), tensor::int32).toVector<int32_t>();
  // Position → feature row; positions past the last feature keep their token embedding.
  std::vector<int32_t> row(size_t(L), 0);
  std::vector<uint8_t> useImage(size_t(L), 0);
  int64_t k = 0, found = 0;
  for (int64_t i = 0; i < L && i < int64_t(ids.size()); ++i) {
    if (ids[size_t(i)] != imageTokenIndex) continue;
    // Counts past the last feature as well, so that the message below can show the mismatch.
    ++found;
    if (k < M) {
      row[size_t(i)] = int32_t(k++);
      useImage[size_t(i)] = 1;
    }
  }
  if (VLMDebug::active()) {
    VLMDebug::line("[Merge] Found " + std::to_string(found) + " image token positions in input_ids");
    VLMDebug::line("[Merge] Image features count: " + std::to_string(M));
    if (found != M)
      VLMDebug::line("[Merge] Mismatch: " + std::to_string(found) + " positions vs " + std::to_string(M) + " features");
  }
  // With no features, even the placeholder row 0 would not exist.
  if (M == 0) return tokens;
  const Array gathered = tensor::take(image, Array::fromVector(row, {L}, tensor::int32), 0);  // [L, D]
  const Array mask = tensor::reshape(Array::fromVector(useImage, {L}, tensor::bool_), {L, 1});
  const Array text = tensor::take(tokens, 0, 0);
  // The features take the type of the text embeddings, so the decoder's input type does not depend
  // on the vision side.
  return tensor::expandDims(tensor::where(mask, tensor::astype(gathered, text.dtype()), text), 0);
}

Array MistralVLM::mergedEmbeddings(const Array& inputIds, const Array& pixels) {
  const auto image = encodeImage(pixels, true);
  const Array tokens = (*language_model->model->embed_tokens)(inputIds);
  if (VLMDebug::active()) {
    VLMDebug::line("[Debug] Input IDs shape: " + VLMDebug::shape(inputIds));
    VLMDebug::line("[Debug] Token 0 embedding: " + stats(tensor::sliceAxis(tokens, 1, 0, 1)));
  }
  return mergeEmbeddings(tokens, image.embeddings, inputIds, config.imageTokenIndex);
}

Array MistralVLM::operator()(const Array& inputIds, const Array& pixels, std::vector<tensor::nn::KVCache>* cache) {
  language_model->model->memoryConfig = memoryConfig;
  // A null pixel array means a text-only pass, which leaves the vision cache untouched.
  if (pixels.isNull()) return language_model->forward(inputIds, cache);
  return language_model->forwardEmbeddings(mergedEmbeddings(inputIds, pixels), cache);
}

// Index n itself is accepted, so n layers offer n + 1 states. With 40 layers, -1 becomes 39 and 40
// is kept, while 41 is dropped without an error; callers have to check the returned map.
std::map<int, Array> MistralVLM::forwardWithHiddenStates(const Array& embeddings, const std::vector<int>& indices) {
  language_model->model->memoryConfig = memoryConfig;
  const int n = int(language_model->model->layers.size());
  std::vector<int> resolved;
  for (int k : indices) {
    const int i = k < 0 ? n + k : k;
    if (i >= 0 && i <= n) resolved.push_back(i);
  }
  return language_model->model->forwardEmbeddingsWithHiddenStates(embeddings, resolved);
}

Array MistralVLM::extractFluxEmbeddingsWithImage(const Array& pixels, const Array& inputIds) {
  const Array merged = mergedEmbeddings(inputIds, pixels);
  const auto states = forwardWithHiddenStates(merged, {10, 20, 30});
  std::vector<Array> parts;
  for (int layer : {10, 20, 30}) {
    const auto it = states.find(layer);
    // A decoder of 24 layers has index 30 dropped by forwardWithHiddenStates(), and the gap is
    // reported here.
    if (it == states.end())
      throw MistralModelError::loadError("Missing hidden state for layer " + std::to_string(layer));
    parts.push_back(it->second);
  }
  // The order 10, 20, 30 is fixed along the last axis; a hidden size of 5120 gives 15360 values
  // per token.
  Array out = tensor::concatenate(parts, -1);
  out.eval();
  if (VLMDebug::active()) VLMDebug::line("[VLM] FLUX I2I embeddings: shape " + VLMDebug::shape(out));
  return out;
}

std::vector<tensor::nn::KVCache> MistralVLM::createCache() const {
  return tensor::nn::layerCaches(size_t(config.textConfig.numHiddenLayers));
}

// Call this to free the stored features; visionRuns keeps its count.
void MistralVLM::clearVisionCache() {
  cachedVisionEmbeddings.reset();
  cachedPixelHash.reset();
  cachedPatchesH = cachedPatchesW = 0;
  if (VLMDebug::active()) VLMDebug::line("[Vision] Cache cleared");
}

}  // namespace fluxtext
