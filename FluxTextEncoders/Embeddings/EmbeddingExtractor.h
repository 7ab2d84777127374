#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FluxTextEncoders/Embeddings/EmbeddingExport.h"
#include "FluxTextEncoders/Embeddings/HiddenStatesConfig.h"
#include "FluxTextEncoders/Model/MistralModel.h"
#include "FluxTextEncoders/Tokenizer/TekkenTokenizer.h"

namespace fluxtext {

// FLUX.2 dev prompt embeddings from the Mistral model: hidden states chosen by a
// HiddenStatesConfig, and the dev recipe (chat template, left padding to a fixed length, layers
// 10, 20 and 30 joined: [1, 512, 15360] for Mistral Small 3.2). Every call runs one uncached pass
// and returns an evaluated array.
class EmbeddingExtractor {
 public:
  EmbeddingExtractor(std::shared_ptr<MistralForCausalLM> model, std::shared_ptr<TekkenTokenizer> tokenizer);

  // The prompt framed by the beginning and end ids; states pooled, then joined or stacked, then
  // scaled to unit length when asked. A negative index counts from the end of the hidden-state
  // list (layers + 1 entries). Throws EmbeddingError::invalidLayerIndex.
  tensor::Array extractEmbeddings(const std::string& prompt, const HiddenStatesConfig& config);
  // Layers 10, 20 and 30 of the untemplated prompt, joined: [1, n, 3 × hidden].
  tensor::Array extractPlainEmbeddings(const std::string& prompt);
  // The Mistral chat layout of the messages as text, then extractEmbeddings.
  tensor::Array extractChatEmbeddings(const std::vector<ChatMessage>& messages, const HiddenStatesConfig& config);
  // The dev recipe: "[IMG]" removed, the embedding system message, cut or left-padded with the
  // pad id to maxLength, padded keys masked. [1, maxLength, 3 × hidden].
  tensor::Array extractFluxEmbeddings(const std::string& prompt, int64_t maxLength = 512);
  // The maxLength ids extractFluxEmbeddings feeds to the model.
  std::vector<int32_t> getFluxTokenIds(const std::string& prompt, int64_t maxLength = 512) const;
  // hidden, times the number of layers when they are joined.
  int64_t embeddingDimension(const HiddenStatesConfig& config) const;
  // The float32 elements: raw, as a .npy file, or as one flat JSON array.
  void exportEmbeddings(const tensor::Array& embeddings, const std::string& path, ExportFormat format) const;

 private:
  struct FluxTokens {
    std::vector<int32_t> ids;
    int64_t padCount = 0;
  };
  FluxTokens fluxTokens(const std::string& prompt, int64_t maxLength, bool log) const;

  std::shared_ptr<MistralForCausalLM> model;
  std::shared_ptr<TekkenTokenizer> tokenizer;
};

}  // namespace fluxtext
