#pragma once

#include <stdexcept>
#include <string>

namespace qwen3tts {

// Failures of the streaming and batch synthesis paths.
class TTSError : public std::runtime_error {
 public:
  enum class Kind { unknownLanguage, tokenizerNotLoaded };
  static TTSError unknownLanguage(const std::string& name) {
    return {Kind::unknownLanguage, "Unknown language '" + name + "'"};
  }
  static TTSError tokenizerNotLoaded() {
    return {Kind::tokenizerNotLoaded, "Tokenizer not loaded. Call setTokenizer() first."};
  }
  Kind kind() const { return kind_; }

 private:
  TTSError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

}  // namespace qwen3tts
