#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace audio {

namespace ml {
struct MLModelError;
}

// The one error type of the speech library: the speech models, cancelled work, audio loading, the
// compiled-model runtime, the model downloader, live audio and the tokenizers all throw it. Each
// part raises its cases through the factories of its own name (AudioLoadError::invalidWAVFile,
// DownloadError::stalled, ml::MLModelError::invalidWeights, …), which fix the case and its text;
// what() and description() are the text.
class AudioModelError : public std::runtime_error {
 public:
  enum class Case {
    // The speech models' own cases.
    modelLoadFailed,
    weightLoadingFailed,
    inferenceFailed,
    invalidConfiguration,
    voiceNotFound,
    // Work that stopped because it was cancelled ("cancelled").
    cancelled,

    // AudioLoadError: the audio loader and the streaming reader.
    unsupportedFormat,
    invalidChannelSelection,
    invalidStreamConfiguration,
    conversionFailed,
    bufferCreationFailed,
    noFloatData,
    invalidWAVFile,

    // ml::MLModelError: loading a compiled model folder, checking features and running a network.
    compiledModelNotFound,
    invalidModelFolder,
    unknownNetwork,
    invalidWeights,
    invalidFeature,
    invalidArray,
    predictionFailed,

    // DownloadError: the model downloader.
    failedToDownload,
    invalidRemoteFileName,
    stalled,
    checksumMismatch,
    networkUnavailable,

    // FullDuplexAudioError.
    invalidDuplexConfiguration,
    invalidDeviceFormat,

    // SystemAudioTapError.
    tapCreationFailed,
    formatReadFailed,
    startFailed,
    alreadyRunning,

    // TokenizerError (its invalidFormat).
    invalidTokenizerFormat,

    // SentencePieceModelError (its invalidFile, emptyModel and malformed).
    invalidSentencePieceFile,
    emptySentencePieceModel,
    malformedSentencePieceModel,

    // StreamingRecognitionError.
    sampleRateMismatch,
  };

  // `underlying` is the description of the error that caused this one, when there is one.
  static AudioModelError modelLoadFailed(const std::string& modelId, const std::string& reason,
                                         std::optional<std::string> underlying = {});
  static AudioModelError weightLoadingFailed(const std::string& path, std::optional<std::string> underlying = {});
  static AudioModelError inferenceFailed(const std::string& operation, const std::string& reason);
  static AudioModelError invalidConfiguration(const std::string& model, const std::string& reason);
  static AudioModelError voiceNotFound(const std::string& voice, const std::string& searchPath);
  static AudioModelError cancelled() { return {Case::cancelled, "cancelled"}; }

  Case kind() const { return kind_; }
  std::string description() const { return what(); }
  // The text a tokenizer case carries.
  const std::string& detail() const { return detail_; }
  // sampleRateMismatch's rates in Hz.
  int64_t expected() const { return expected_; }
  int64_t actual() const { return actual_; }

  // One of the downloader's cases.
  bool isDownloadFailure() const { return kind_ >= Case::failedToDownload && kind_ <= Case::networkUnavailable; }
  // Stalls and lost networks let a download fall back to a sufficient cache.
  bool isNetworkFailure() const { return kind_ == Case::stalled || kind_ == Case::networkUnavailable; }
  // One of the compiled-model runtime's cases.
  bool isRuntimeFailure() const { return kind_ >= Case::compiledModelNotFound && kind_ <= Case::predictionFailed; }
  // One of the full-duplex audio's cases.
  bool isDuplexFailure() const {
    return kind_ == Case::invalidDuplexConfiguration || kind_ == Case::invalidDeviceFormat;
  }

  bool operator==(const AudioModelError& other) const {
    return kind_ == other.kind_ && std::string(what()) == other.what();
  }

 private:
  friend struct AudioLoadError;
  friend struct ml::MLModelError;
  friend struct DownloadError;
  friend struct FullDuplexAudioError;
  friend struct SystemAudioTapError;
  friend struct TokenizerError;
  friend struct SentencePieceModelError;
  friend struct StreamingRecognitionError;

  AudioModelError(Case kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

  Case kind_;
  std::string detail_;
  int64_t expected_ = 0;
  int64_t actual_ = 0;
};

}  // namespace audio
