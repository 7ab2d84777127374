#pragma once
// The Whisper recogniser: a folder holding the compiled mel, encoder, optional prefill and decoder
// models with "generation_config.json" and the tokenizer files (fetched from the model hub when
// allowed), the runtime over it, and the transcription entries.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioCommon/Download/DownloadOptions.h"
#include "AudioCommon/SpeechModels.h"
#include "WhisperASR/WhisperCoreMLRuntime.h"

namespace whisper {

class WhisperASRModel : public audio::SpeechRecognitionModel {
 public:
  static constexpr const char* defaultModelId = "orvelle/Whisper-Large-v3-Turbo-CoreML";
  static constexpr const char* defaultModelVariant = "large-v3-v20240930_turbo";
  static constexpr const char* tokenizerModelId = "openai/whisper-large-v3";
  using ProgressHandler = std::function<void(double, const std::string&)>;

  // The files a complete folder holds (each at least one byte), models first.
  static std::vector<std::string> checkedFiles(bool requiresPrefill);
  static bool hasCompleteCachedBundle(const std::filesystem::path& folder, bool requiresPrefill);
  // What of checkedFiles(false) a folder lacks, each network named once as its folder.
  static std::vector<std::string> missingParts(const std::filesystem::path& folder);

  // Throws AudioModelError modelLoadFailed ("Failed to resolve cache directory", "… is not a
  // complete Whisper model" offline, "Download failed" online, "Failed to initialize native
  // Whisper runtime").
  static std::shared_ptr<WhisperASRModel> fromPretrained(const std::optional<std::string>& modelId,
                                                         const std::optional<std::filesystem::path>& cacheDir,
                                                         bool offlineMode,
                                                         const audio::DownloadOptions& downloadOptions = {},
                                                         const ProgressHandler& progressHandler = {});
  // An already staged folder; fetches nothing. Throws modelLoadFailed "Incomplete staged Whisper
  // bundle" or the runtime's own error.
  static std::shared_ptr<WhisperASRModel> fromDirectory(const std::filesystem::path& folder,
                                                        const std::string& modelId);

  int64_t inputSampleRate() const override { return 16000; }
  // Failing entries: the runtime's errors pass through.
  std::string transcribeAudio(const std::vector<float>& audio, int64_t sampleRate,
                              const std::optional<std::string>& language);
  audio::TranscriptionResult transcribeWithLanguageAsync(const std::vector<float>& audio, int64_t sampleRate,
                                                         const std::optional<std::string>& language);
  // Never failing entries: a failure is logged and gives the empty result.
  std::string transcribe(const std::vector<float>& audio, int64_t sampleRate,
                         const std::optional<std::string>& language) override;
  audio::TranscriptionResult transcribeWithLanguage(const std::vector<float>& audio, int64_t sampleRate,
                                                    const std::optional<std::string>& language) override;

  const std::string& modelId() const { return modelId_; }
  const std::filesystem::path& modelFolder() const { return modelFolder_; }
  WhisperCoreMLRuntime& runtime() { return *runtime_; }

 protected:
  WhisperASRModel(std::string modelId, std::filesystem::path folder, std::unique_ptr<WhisperCoreMLRuntime> runtime);

 private:
  WhisperTranscription run(const std::vector<float>& audio, int64_t sampleRate,
                           const std::optional<std::string>& language);
  std::string modelId_;
  std::filesystem::path modelFolder_;
  std::unique_ptr<WhisperCoreMLRuntime> runtime_;
};

// Fetches the tokenizer files missing from `folder` (offline: fails naming them).
void ensureTokenizer(const std::filesystem::path& folder, bool offlineMode, const audio::DownloadOptions& options,
                     const std::function<void(double)>& progress);

}  // namespace whisper
