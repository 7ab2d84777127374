#pragma once
// The prompt tokenizer, read from the model directory's "tokenizer" folder by the tokenizer library.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ernie {

class ErnieTokenizer {
 public:
  // Strict load of "tokenizer.json" and "tokenizer_config.json" in `folder`; throws the library's error.
  static std::shared_ptr<ErnieTokenizer> load(const std::string& folder);
  // The first maxTokens ids of `text` with the special tokens the tokenizer's configuration adds;
  // no template, no padding. Only as much of a long text is tokenized as those ids need.
  std::vector<int32_t> encode(const std::string& text, size_t maxTokens) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ernie
