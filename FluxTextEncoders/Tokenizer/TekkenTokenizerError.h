#pragma once

#include <string>

#include "FluxTextEncoders/FluxEncoderError.h"

namespace fluxtext {

// The cases of a Mistral folder whose tokenizer cannot be read, each a FluxEncoderError of its kind.
// Encoding with a stand-in vocabulary instead would hand the model ids of another vocabulary, so
// loading fails.
struct TekkenTokenizerError {
  static FluxEncoderError invalidTekkenFile(const std::string& path, const std::string& reason) {
    return {FluxEncoderError::Kind::invalidTekkenFile, "Error parsing Tekken JSON " + path + ": " + reason};
  }
  static FluxEncoderError noTokenizer(const std::string& folder, const std::string& reason) {
    return {FluxEncoderError::Kind::noTokenizer,
            "No tokenizer in " + folder + ": tekken.json cannot be read and tokenizer.json failed (" + reason + ")"};
  }
};

}  // namespace fluxtext
