#pragma once
// The Parakeet-TDT recogniser: three compiled models from one folder (encoder, prediction network
// "decoder", joint network), the log-mel front end, greedy token-and-duration decoding and the
// vocabulary, with windowed transcription of inputs longer than the encoder takes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AudioCommon/CoreML/MLModel.h"
#include "AudioCommon/Download/DownloadOptions.h"
#include "AudioCommon/SpeechModels.h"
#include "ParakeetASR/MelPreprocessor.h"
#include "ParakeetASR/ParakeetConfig.h"
#include "ParakeetASR/ParakeetVocabulary.h"
#include "ParakeetASR/TDTGreedyDecoder.h"

namespace parakeet {

class ParakeetASRModel : public audio::SpeechRecognitionModel, public audio::ModelMemoryManageable {
 public:
  static constexpr const char* defaultModelId = "orvelle/Parakeet-TDT-v3-CoreML-INT8-30s";
  static constexpr const char* iosModelId = "orvelle/Parakeet-TDT-v3-CoreML-INT8-iOS-5s";
  static constexpr int64_t kFootprint = 524288000;  // a fixed estimate while loaded

  using ProgressHandler = std::function<void(double, const std::string&)>;
  using ModelPtr = std::shared_ptr<audio::ml::MLModel>;
  using ArrayPtr = std::shared_ptr<audio::ml::MLMultiArray>;

  // Loads the folder `cacheDir` (or the cache folder of the model id when none is given).
  // Throws AudioModelError (modelLoadFailed: "Failed to resolve cache directory", "… is not a
  // complete Parakeet model" offline, "Download failed" online, "Failed to load vocabulary",
  // "CoreML model not found at …", "Failed to compile/load CoreML model") or ParakeetConfigError
  // for a "config.json" that does not read.
  static std::shared_ptr<ParakeetASRModel> fromPretrained(const std::optional<std::string>& modelId,
                                                          const std::optional<std::filesystem::path>& cacheDir,
                                                          bool offlineMode,
                                                          const std::optional<std::string>& encoderVariant = {},
                                                          const audio::DownloadOptions& downloadOptions = {},
                                                          const ProgressHandler& progressHandler = {});

  static ModelPtr loadCoreMLModel(const std::string& name, const std::filesystem::path& folder,
                                  audio::ml::MLComputeUnits computeUnits);
  static std::pair<ModelPtr, audio::ml::MLComputeUnits> loadCoreMLModelWithFallback(
      const std::string& name, const std::filesystem::path& folder,
      const std::vector<audio::ml::MLComputeUnits>& computeUnitsToTry);
  // The mel frame counts the encoder's "mel" input accepts, ascending; never empty.
  static std::vector<int64_t> discoverSupportedMelLengths(const audio::ml::MLModel& encoder);
  static std::vector<int64_t> defaultMelLengths();
  // Seconds of each encoder frame index of a window that starts at a mel frame.
  static std::vector<double> absoluteTokenTimes(int64_t windowStartMelFrame, const std::vector<int64_t>& tokenFrames,
                                                const ParakeetConfig& config);

  // The recogniser interface.
  int64_t inputSampleRate() const override { return config_.sampleRate; }
  std::string transcribe(const std::vector<float>& audio, int64_t sampleRate,
                         const std::optional<std::string>& language) override;
  audio::TranscriptionResult transcribeWithLanguage(const std::vector<float>& audio, int64_t sampleRate,
                                                    const std::optional<std::string>& language) override;
  bool isLoaded() const override { return loaded_; }
  void unload() override;
  int64_t memoryFootprint() const override { return loaded_ ? kFootprint : 0; }

  // One second of silence through every step.
  virtual void warmUp();
  // The text of the audio; fails with AudioModelError or the runtime's error.
  virtual std::string transcribeAudio(const std::vector<float>& audio, int64_t sampleRate,
                                      const std::optional<std::string>& language);
  virtual TDTDecodeResult encodeAndDecodeWindow(const ArrayPtr& mel, int64_t actualLength,
                                                const std::set<int64_t>& maskedTokenIds);
  virtual std::pair<ArrayPtr, int64_t> padMelToSupportedShape(const ArrayPtr& mel, int64_t actualLength);
  virtual std::pair<ArrayPtr, int64_t> truncateMel(const ArrayPtr& mel, int64_t melFrames, int64_t targetLength);
  virtual std::unique_ptr<audio::ml::MLFeatureProvider> runEncoder(const ArrayPtr& mel, int64_t length);

  const ParakeetConfig& config() const { return config_; }
  const MelPreprocessor& melPreprocessor() const { return melPreprocessor_; }
  const ParakeetVocabulary& vocabulary() const { return vocabulary_; }
  const std::vector<int64_t>& supportedMelLengths() const { return supportedMelLengths_; }
  audio::ml::MLComputeUnits encoderComputeUnits() const { return encoderComputeUnits_; }
  const ModelPtr& encoder() const { return encoder_; }
  const ModelPtr& decoder() const { return decoder_; }
  const ModelPtr& joint() const { return joint_; }
  float lastConfidence() const { return lastConfidence_; }
  const std::optional<std::vector<audio::WordConfidence>>& lastWordConfidences() const { return lastWordConfidences_; }

  // Language restriction used when a call gives none.
  std::optional<std::string> languageOverride;

 protected:
  ParakeetASRModel(ParakeetConfig config, ModelPtr encoder, ModelPtr decoder, ModelPtr joint,
                   ParakeetVocabulary vocabulary, std::vector<int64_t> supportedMelLengths,
                   audio::ml::MLComputeUnits encoderComputeUnits);

 private:
  ParakeetConfig config_;
  bool loaded_ = true;
  MelPreprocessor melPreprocessor_;
  ModelPtr encoder_, decoder_, joint_;
  ParakeetVocabulary vocabulary_;
  std::vector<int64_t> supportedMelLengths_;
  audio::ml::MLComputeUnits encoderComputeUnits_;
  float lastConfidence_ = 0;
  std::optional<std::vector<audio::WordConfidence>> lastWordConfidences_;
};

// The speech-synthesis language name of a BCP 47 tag of the identified language ("english" for
// every language the synthesiser does not know).
std::string speechLanguageName(const std::string& tag);

}  // namespace parakeet
