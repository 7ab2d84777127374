#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FluxTextEncoders/Configuration/KleinVariant.h"
#include "FluxTextEncoders/Model/Qwen3Model.h"
#include "Platform/Tokenizers/Tokenizer.h"

namespace fluxtext {

// FLUX.2 klein prompt embeddings: layers 9, 18 and 27 of a Qwen3 model over the templated,
// right-padded prompt, joined along the features ([1, maxLength, 3 × hidden]).
class KleinEmbeddingExtractor {
 public:
  KleinEmbeddingExtractor(std::shared_ptr<Qwen3ForCausalLM> model,
                          std::shared_ptr<const platform::tokenizers::Tokenizer> tokenizer, KleinVariant variant);

  // Throws KleinEmbeddingError::invalidLayerIndex when the model is too shallow.
  tensor::Array extractKleinEmbeddings(const std::string& prompt, int64_t maxLength);
  // Reads the file pages of the layers the extraction runs (the embedding table excepted: a prompt
  // touches a few of its rows), so that loading, not the first encoding, waits for the disk and
  // the page faults.
  void readWeights() const;
  // The padded ids the embedding path feeds to the model.
  std::vector<int32_t> getKleinTokenIds(const std::string& prompt, int64_t maxLength) const;
  KleinVariant kleinVariant() const { return variant; }
  int embeddingDimension() const { return variant == KleinVariant::klein9B ? 12288 : 7680; }

  std::shared_ptr<Qwen3ForCausalLM> model;
  std::shared_ptr<const platform::tokenizers::Tokenizer> tokenizer;
  KleinVariant variant;
  int32_t padTokenId = 151643;
  int32_t imStartTokenId = 151644;
  int32_t imEndTokenId = 151645;
};

}  // namespace fluxtext
