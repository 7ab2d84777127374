#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace flux2 {

// The one error type of the FLUX.2 library: loading, generation, the model store, LoRA adapters,
// training files, data and sessions all throw it. Each part raises its cases through the factories
// of its own name (Flux2DownloadError::modelNotFound, LoRALoaderError::fileNotFound, …), which fix
// the kind and its text; what() is the text.
class Flux2Error : public std::exception {
 public:
  enum class Kind {
    // The library's own cases, the ones the engines show by name (caseText).
    modelNotLoaded,
    invalidConfiguration,
    insufficientMemory,
    weightLoadingFailed,
    imageProcessingFailed,
    generationFailed,
    generationCancelled,
    // A training settings or state file could not be written or read (the detail is the whole text).
    trainingFileFailed,
    // Training session control.
    incompatibleCheckpoint,
    invalidTrainingState,
    sessionAlreadyRunning,
    sessionNotRunning,
    noCheckpointFound,
    missingOptimizerState,

    // Flux2DownloadError: the model store and its hub download.
    modelNotFound,
    downloadFailed,
    verificationFailed,
    insufficientSpace,
    invalidPathOverride,
    deletionRefusedForOverride,
    deletionRefusedForRelocatedWeights,
    destinationVolumeUnavailable,
    weightsUnreachable,
    weightsRelocated,
    destinationUnreadable,
    destinationNotWritable,

    // Flux2WeightLoaderError: reading and matching transformer and VAE weight files.
    noWeightsFound,
    weightMismatch,
    fileNotFound,
    incompatibleShape,

    // LoRALoaderError: reading a LoRA adapter (its fileNotFound is loraFileNotFound here).
    loraFileNotFound,
    invalidFormat,
    incompatibleModel,
    missingWeights,

    // LoRATrainingConfigError: a training configuration refused by validation.
    datasetNotFound,
    invalidRank,
    invalidAlpha,
    invalidLearningRate,
    invalidBatchSize,
    invalidEpochs,
    invalidImageSize,
    outputDirectoryNotFound,
    controlPathNotFound,

    // CaptionParserError: a training folder's captions.
    invalidJSON,
    missingField,
    unsupportedFormat,
    metadataFileNotFound,
    captionFileNotFound,
    invalidEncoding,
    folderNotFound,
    noImages,
    noCaption,

    // LatentCacheError.
    latentNotCached,
    failedToSave,
    failedToLoad,

    // TrainingDatasetError, and LoRATrainingHelperError's failedToLoadImage, the same case.
    indexOutOfBounds,
    failedToLoadImage,
    invalidImageFormat,
    emptyDataset,
    failedToCreateContext,
    failedToGetPixelData,

    // LoRATrainingHelperError.
    failedToEncode,
    invalidDimensions,

    // SimpleLoRATrainerError.
    noPositionIds,
    noLatents,
    noEmbeddings,
    notInitialized,
    imageCreationFailed,

    // ResumableAdamWError, and ResumableLionError's cases with texts of their own.
    invalidStateFormat,
    stateMismatch,
    lionInvalidStateFormat,
    lionStateMismatch,
  };

  // What a case carries besides its text; the accessors below read it.
  struct Values {
    std::string detail;
    std::string path;
    std::vector<std::string> names;
    int httpStatus = 0;
    int64_t required = 0;
    int64_t available = 0;
    std::vector<int64_t> expected;
    std::vector<int64_t> got;
  };

  static Flux2Error modelNotLoaded(std::string what);
  static Flux2Error invalidConfiguration(std::string what);
  // Byte counts; the description shows them in decimal gigabytes.
  static Flux2Error insufficientMemory(int64_t required, int64_t available);
  static Flux2Error weightLoadingFailed(std::string what);
  static Flux2Error imageProcessingFailed(std::string what);
  static Flux2Error generationFailed(std::string what);
  static Flux2Error generationCancelled();
  static Flux2Error trainingFileFailed(std::string what);
  static Flux2Error incompatibleCheckpoint(std::string what);
  static Flux2Error invalidTrainingState(std::string what);
  static Flux2Error sessionAlreadyRunning();
  static Flux2Error sessionNotRunning();
  static Flux2Error noCheckpointFound();
  static Flux2Error missingOptimizerState();

  Kind kind() const { return kind_; }
  // The text payload (empty for the cases without one): the text, path, location, key, display
  // name or file name the case carries.
  const std::string& detail() const { return values_.detail; }
  // The folder of the model store's cases that name one.
  const std::string& path() const { return values_.path; }
  // The file names of the model store's cases that list some.
  const std::vector<std::string>& names() const { return values_.names; }
  // A failed download's HTTP status, 0 when it carries none.
  int httpStatus() const { return values_.httpStatus; }
  // insufficientMemory's byte counts.
  int64_t required() const { return values_.required; }
  int64_t available() const { return values_.available; }
  // incompatibleShape's shapes.
  const std::vector<int64_t>& expected() const { return values_.expected; }
  const std::vector<int64_t>& got() const { return values_.got; }

  // The user-facing description, e.g. "Generation was cancelled".
  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const { return description_; }

  // The case name with its values, as the engines' messages show the library's own cases:
  // generationFailed("x"), insufficientMemory(required: 1, available: 2), generationCancelled. The
  // other parts' cases show as their description.
  std::string caseText() const;
  static const char* caseName(Kind kind);

 private:
  friend struct Flux2DownloadError;
  friend struct Flux2WeightLoaderError;
  friend struct LoRALoaderError;
  friend struct LoRATrainingConfigError;
  friend struct CaptionParserError;
  friend struct LatentCacheError;
  friend struct TrainingDatasetError;
  friend struct LoRATrainingHelperError;
  friend struct SimpleLoRATrainerError;
  friend struct ResumableAdamWError;
  friend struct ResumableLionError;

  Flux2Error(Kind kind, std::string description);
  Flux2Error(Kind kind, std::string description, Values values);
  // One of the library's own cases, whose description follows from the kind and its values.
  static Flux2Error own(Kind kind, Values values);

  Kind kind_;
  Values values_;
  std::string description_;
};

// A text in double quotes with backslash escapes for quotes, backslashes, \n, \r and \t.
std::string quotedErrorValue(const std::string& text);

}  // namespace flux2
