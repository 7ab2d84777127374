#pragma once

#include <exception>
#include <string>

namespace fluxtext {

// A Mistral folder whose tokenizer cannot be read. Encoding with a stand-in vocabulary instead
// would hand the model ids of another vocabulary, so loading fails.
class TekkenTokenizerError : public std::exception {
 public:
  enum class Kind { invalidTekkenFile, noTokenizer };

  static TekkenTokenizerError invalidTekkenFile(const std::string& path, const std::string& reason) {
    return {Kind::invalidTekkenFile, "Error parsing Tekken JSON " + path + ": " + reason};
  }
  static TekkenTokenizerError noTokenizer(const std::string& folder, const std::string& reason) {
    return {Kind::noTokenizer,
            "No tokenizer in " + folder + ": tekken.json cannot be read and tokenizer.json failed (" + reason + ")"};
  }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  TekkenTokenizerError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

}  // namespace fluxtext
