#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Tokenizers/Tokenizer.h"
#include "Tensor/Array.h"

namespace fluxtext {

// The klein prompt as the text encoder sees it: the chat form with an empty thinking block,
// cut or right-padded with 151643 to a fixed length.
struct KleinPromptTokens {
  static constexpr int32_t padTokenId = 151643;

  std::vector<int32_t> ids;  // exactly maxLength ids
  int64_t realCount = 0;     // ids before the padding

  // Removes "[IMG]" and wraps the prompt in the user and assistant turns.
  static std::string templateText(const std::string& prompt);
  // logPrefix names the extractor in its debug lines (empty: no lines); logSteps adds the truncation
  // and padding lines.
  static KleinPromptTokens make(const platform::tokenizers::Tokenizer& tokenizer, const std::string& prompt,
                                int64_t maxLength, const std::string& logPrefix, bool logSteps);
  // int32 [1, maxLength]: 1 for the real ids, 0 for the padding.
  tensor::Array attentionMask() const;
  // int32 [1, maxLength].
  tensor::Array inputIds() const;
};

std::string shapeText(const tensor::Shape& shape);

}  // namespace fluxtext
