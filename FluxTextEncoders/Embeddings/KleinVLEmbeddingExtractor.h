#pragma once

#include <memory>
#include <string>

#include "FluxTextEncoders/Configuration/KleinVariant.h"
#include "FluxTextEncoders/Model/Qwen3VLModel.h"
#include "Platform/Tokenizers/Tokenizer.h"

namespace fluxtext {

// The klein prompt embedding computed on the text half of a Qwen3-VL model.
class KleinVLEmbeddingExtractor {
 public:
  KleinVLEmbeddingExtractor(std::shared_ptr<Qwen3VLForCausalLM> model,
                            std::shared_ptr<const platform::tokenizers::Tokenizer> tokenizer, KleinVariant variant);

  // Throws KleinVLEmbeddingError::invalidLayerIndex when the model is too shallow.
  tensor::Array extractKleinEmbeddings(const std::string& prompt, int64_t maxLength);
  KleinVariant kleinVariant() const { return variant; }
  int embeddingDimension() const { return variant == KleinVariant::klein9B ? 12288 : 7680; }

  std::shared_ptr<Qwen3VLForCausalLM> model;
  std::shared_ptr<const platform::tokenizers::Tokenizer> tokenizer;
  KleinVariant variant;
  int32_t padTokenId = 151643;
  int32_t imStartTokenId = 151644;
  int32_t imEndTokenId = 151645;
};

}  // namespace fluxtext
