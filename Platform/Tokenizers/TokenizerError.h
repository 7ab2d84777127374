#pragma once

#include <stdexcept>
#include <string>

namespace platform::tokenizers {

// What went wrong while loading or using a tokenizer.
enum class TokenizerErrorKind {
  missingFile,              // a required file of the folder is absent or unreadable
  malformedJson,            // a file is not valid JSON
  invalidContent,           // valid JSON that does not describe a usable tokenizer
  unsupportedType,          // a model, normalizer, pre-tokenizer, post-processor or decoder type not handled here
  unsupportedChatTemplate,  // the configuration's chat template is absent or not one this library renders
};

// The fixed text of each kind; the error's message is this text, ": ", then the file and the problem.
const char* errorText(TokenizerErrorKind kind);

class TokenizerError : public std::runtime_error {
 public:
  TokenizerError(TokenizerErrorKind kind, const std::string& detail)
      : std::runtime_error(std::string(errorText(kind)) + ": " + detail), kind_(kind), detail_(detail) {}
  TokenizerErrorKind kind() const { return kind_; }
  // The message after the kind's text.
  const std::string& detail() const { return detail_; }

 private:
  TokenizerErrorKind kind_;
  std::string detail_;
};

}  // namespace platform::tokenizers
