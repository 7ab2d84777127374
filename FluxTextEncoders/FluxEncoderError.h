#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace fluxtext {

// The one error type of the text encoders: the front object, the embedding extractors, the
// checkpoint downloads and weight files, the models, the tokenizer, configuration decoding and the
// image processor all throw it. Each part raises its cases through the factories of its own name
// (FluxEncoderError::invalidInput, MistralModelError::loadError, DecodingError::keyNotFound, …),
// which fix the kind and its text; what() is the text.
class FluxEncoderError : public std::exception {
 public:
  enum class Kind {
    // The front object's own cases.
    invalidInput,
    generationFailed,
    modelNotLoaded,
    vlmNotLoaded,
    kleinNotLoaded,

    // EmbeddingError.
    invalidLayerIndex,
    noHiddenStates,
    tokenizationFailed,

    // KleinEmbeddingError and KleinVLEmbeddingError, whose cases of the same names carry their
    // model's in front here.
    kleinInvalidLayerIndex,
    tokenizerError,
    kleinNoHiddenStates,
    kleinModelNotLoaded,
    kleinVLInvalidLayerIndex,
    kleinVLModelNotLoaded,

    // TextEncoderModelDownloaderError.
    downloadFailed,
    weightsRelocated,
    weightsUnreachable,
    destinationUnreadable,
    destinationVolumeUnavailable,
    modelNotFound,
    qwen3ModelNotFound,
    qwen3VLModelNotFound,
    qwen35ModelNotFound,
    invalidToken,

    // TextEncoderWeightLoaderError.
    weightMismatch,
    fileNotFound,
    noWeightsFound,

    // MistralModelError, Qwen3ModelError, Qwen3VLModelError and Qwen35ModelError: the same three
    // cases, with the model in front here.
    mistralLoadError,
    mistralNoWeightsFound,
    mistralInvalidConfig,
    qwen3LoadError,
    qwen3NoWeightsFound,
    qwen3InvalidConfig,
    qwen3VLLoadError,
    qwen3VLNoWeightsFound,
    qwen3VLInvalidConfig,
    qwen35LoadError,
    qwen35NoWeightsFound,
    qwen35InvalidConfig,

    // TekkenTokenizerError.
    invalidTekkenFile,
    noTokenizer,

    // DecodingError: a configuration file that could not be decoded (decoding()).
    unreadableFile,  // the file could not be opened or read
    dataCorrupted,   // not JSON, or not the JSON shape expected (e.g. not an object)
    keyNotFound,     // a required key is missing
    valueNotFound,   // a required key is null
    typeMismatch,    // a present value has the wrong JSON type
    invalidValue,    // right type, but no accepted value (e.g. an unknown enumeration text)

    // ImageProcessorError (its fileNotFound is imageFileNotFound here).
    imageFileNotFound,
    invalidImage,
    contextCreationFailed,
    unsupportedFormat,
  };

  // What a case carries besides its text; the accessors below read it.
  struct Values {
    std::string key;
    std::filesystem::path folder;
    std::vector<std::string> names;
  };

  static FluxEncoderError invalidInput(const std::string& message) {
    return {Kind::invalidInput, "Invalid input: " + message};
  }
  static FluxEncoderError generationFailed(const std::string& message) {
    return {Kind::generationFailed, "Generation failed: " + message};
  }
  static FluxEncoderError modelNotLoaded() {
    return {Kind::modelNotLoaded, "Model not loaded. Call loadModel() first."};
  }
  static FluxEncoderError vlmNotLoaded() {
    return {Kind::vlmNotLoaded, "VLM not loaded. Call loadVLMModel() first for vision capabilities."};
  }
  static FluxEncoderError kleinNotLoaded() {
    return {Kind::kleinNotLoaded, "Klein model not loaded. Call loadKleinModel() first for Klein embeddings."};
  }

  Kind kind() const { return kind_; }
  // A decoding case's offending key (or file path for unreadableFile); empty when the whole value is
  // at fault.
  const std::string& key() const { return values_.key; }
  // The folder and file names of the download cases that name them.
  const std::filesystem::path& folder() const { return values_.folder; }
  const std::vector<std::string>& names() const { return values_.names; }
  // Whether a configuration file could not be decoded: one of DecodingError's cases.
  bool decoding() const { return kind_ >= Kind::unreadableFile && kind_ <= Kind::invalidValue; }

  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const { return description_; }

 private:
  friend struct EmbeddingError;
  friend struct KleinEmbeddingError;
  friend struct KleinVLEmbeddingError;
  friend struct TextEncoderModelDownloaderError;
  friend struct TextEncoderWeightLoaderError;
  friend struct MistralModelError;
  friend struct Qwen3ModelError;
  friend struct Qwen3VLModelError;
  friend struct Qwen35ModelError;
  friend struct TekkenTokenizerError;
  friend struct DecodingError;
  friend struct ImageProcessorError;

  FluxEncoderError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  FluxEncoderError(Kind kind, std::string description, Values values)
      : kind_(kind), values_(std::move(values)), description_(std::move(description)) {}

  Kind kind_;
  Values values_;
  std::string description_;
};

}  // namespace fluxtext
