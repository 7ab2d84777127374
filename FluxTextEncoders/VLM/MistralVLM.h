#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FluxTextEncoders/Configuration/TextEncoderMemoryConfig.h"
#include "FluxTextEncoders/Model/MistralModel.h"
#include "FluxTextEncoders/VLM/MistralVLMConfig.h"
#include "FluxTextEncoders/Vision/MultiModalProjector.h"
#include "FluxTextEncoders/Vision/VisionEncoder.h"

namespace fluxtext {

// The Mistral language model with image input: Pixtral vision tower and projector in front of the
// decoder. The image features take the places of the image tokens of the prompt, in order.
class MistralVLM : public tensor::nn::Module {
 public:
  struct EncodedImage {
    tensor::Array embeddings;  // [1, N, text hidden size]
    int64_t patchesH = 0, patchesW = 0;
  };

  explicit MistralVLM(const MistralVLMConfig& config);

  // Reads config.json and the safetensors files of a folder: per-component quantization from
  // the ".scales" keys and the "quantization" object, vision keys under "vision_model", the patch
  // kernel brought to [out, kh, kw, in]. Throws MistralModelError::noWeightsFound, loadError
  // naming the first parameter no tensor filled (a tied head aside), the configuration's read and
  // parse errors or the array library's read errors.
  static std::shared_ptr<MistralVLM> load(const std::string& path);

  // Vision tower and projector over pixels [1, H, W, 3]. With the cache on, the same pixels
  // (shape and every value) come back from the one-image cache without recomputing.
  EncodedImage encodeImage(const tensor::Array& pixelValues, bool useCache);
  int64_t getNumImageTokens(int64_t imageHeight, int64_t imageWidth) const;
  // Logits [1, L, vocabulary] of ids [1, L], the image features in place of the image tokens
  // when pixels are given; the caches (one per layer) are extended by L.
  tensor::Array operator()(const tensor::Array& inputIds, const tensor::Array& pixelValues = tensor::Array(),
                           std::vector<tensor::nn::KVCache>* cache = nullptr);
  // The un-normed states of the given layers for embeddings [1, L, D]; −k stands for n − k.
  std::map<int, tensor::Array> forwardWithHiddenStates(const tensor::Array& embeddings,
                                                       const std::vector<int>& layerIndices);
  // Layers 10, 20 and 30 of the image-conditioned prompt, concatenated: [1, L, 3D], evaluated.
  // Throws MistralModelError::loadError "Missing hidden state for layer N" for a shallower decoder.
  tensor::Array extractFluxEmbeddingsWithImage(const tensor::Array& pixelValues, const tensor::Array& inputIds);
  std::vector<tensor::nn::KVCache> createCache() const;
  void clearVisionCache();
  bool hasVisionCache() const { return cachedVisionEmbeddings.has_value(); }

  // Token embeddings [1, L, D] with row k of the image features [1, M, D] (or [M, D]) at the
  // k-th position whose id is imageTokenIndex. Positions beyond the features keep their tokens.
  static tensor::Array mergeEmbeddings(const tensor::Array& tokenEmbeddings, const tensor::Array& imageFeatures,
                                       const tensor::Array& inputIds, int64_t imageTokenIndex);
  // Shape and all values of the pixels.
  static uint64_t computePixelHash(const tensor::Array& pixelValues);

  const MistralVLMConfig config;
  TextEncoderMemoryConfig memoryConfig;
  std::shared_ptr<VisionModel> vision_tower;
  std::shared_ptr<MultiModalProjector> multi_modal_projector;
  std::shared_ptr<MistralForCausalLM> language_model;

  std::optional<tensor::Array> cachedVisionEmbeddings;
  std::optional<uint64_t> cachedPixelHash;
  int64_t cachedPatchesH = 0, cachedPatchesW = 0;
  int64_t visionRuns = 0;  // vision-tower passes so far

 private:
  tensor::Array mergedEmbeddings(const tensor::Array& inputIds, const tensor::Array& pixelValues);
  void loadWeights(const tensor::nn::Parameters& weights);
};

}  // namespace fluxtext
