/*
 * Wraps the tokenizer library behind a private struct, so the header needs none of its types.
 */
#include "ErnieImage/ErnieTokenizer.h"

#include "Platform/Tokenizers/Tokenizer.h"

namespace ernie {

struct ErnieTokenizer::Impl {
  std::shared_ptr<const platform::tokenizers::Tokenizer> tokenizer;
};

std::shared_ptr<ErnieTokenizer> ErnieTokenizer::load(const std::string& folder) {
  auto out = std::make_shared<ErnieTokenizer>();
  out->impl_ = std::make_shared<Impl>();
  out->impl_->tokenizer = platform::tokenizers::Tokenizer::fromFolder(folder, true);
  return out;
}

// Reads the impl_ that load fills, so call it on a tokenizer made by load.
std::vector<int32_t> ErnieTokenizer::encode(const std::string& text, size_t maxTokens) const {
  return impl_->tokenizer->encodeLeading(text, maxTokens, true);
}

}  // namespace ernie
