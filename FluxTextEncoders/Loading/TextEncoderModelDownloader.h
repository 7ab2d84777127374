#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FluxTextEncoders/Configuration/TextEncoderModelRegistry.h"
#include "FluxTextEncoders/Loading/SafetensorsDirectory.h"
#include "FluxTextEncoders/Loading/TextEncoderModelDownloaderError.h"

namespace fluxtext {

// Where text-encoder checkpoints live and how they are fetched. Three kinds of place: the
// Mistral models folder (org--name), the download folder (org/name) and the shared hub cache
// (platform::hub::hubCacheDirectory()/models--org--name/snapshots/<revision>).
class TextEncoderModelDownloader {
 public:
  using Progress = std::function<void(double fraction, const std::string& message)>;

  // ---- Locations (static; read the file system only, never throw)

  static std::optional<std::filesystem::path> customModelsDirectory();
  static void setCustomModelsDirectory(std::optional<std::filesystem::path> directory);
  static std::filesystem::path modelsDirectory();
  static std::filesystem::path hubDownloadDirectory();
  static std::filesystem::path hubCacheRoot();
  // Rebuilds the shared client settings (download base, endpoint).
  static void reconfigureHubApi();

  static std::optional<std::filesystem::path> hubCachePath(const ModelInfo& model);
  static std::optional<std::filesystem::path> findModelPath(const ModelInfo& model);
  static bool isModelDownloaded(const ModelInfo& model);
  static std::optional<std::filesystem::path> findQwen3ModelPath(const Qwen3ModelInfo& model);
  static std::optional<std::filesystem::path> findQwen3ModelPath(Qwen3Variant variant);
  static bool isQwen3ModelDownloaded(const Qwen3ModelInfo& model);
  static bool isQwen3ModelDownloaded(Qwen3Variant variant);
  static std::optional<std::filesystem::path> findQwen3VLModelPath(const Qwen3VLModelInfo& model);
  static std::optional<std::filesystem::path> findQwen3VLModelPath(Qwen3VLVariant variant);
  static bool isQwen3VLModelDownloaded(const Qwen3VLModelInfo& model);
  static bool isQwen3VLModelDownloaded(Qwen3VLVariant variant);
  static std::optional<std::filesystem::path> findQwen35ModelPath(const Qwen35ModelInfo& model);
  static std::optional<std::filesystem::path> findQwen35ModelPath(Qwen35Variant variant);
  static bool isQwen35ModelDownloaded(Qwen35Variant variant);
  // The download folder first, then the client's own folder when it differs.
  static std::vector<std::filesystem::path> hubDestinations(const std::string& repoId);
  static SafetensorsDirectory::SeriesCheck verifyShardedModel(const std::filesystem::path& folder);
  static std::string formatSize(int64_t bytes);

  // ---- Downloads

  // A token is exported as HF_TOKEN, from where the hub client takes it. `shouldAbort` is polled
  // during every transfer and between files: true stops the download with
  // platform::hub::HubError Kind::aborted, keeping the files already complete.
  explicit TextEncoderModelDownloader(std::optional<std::string> hfToken = std::nullopt,
                                      std::function<bool()> shouldAbort = {});

  // Each returns the folder holding the checkpoint. Errors: TextEncoderModelDownloaderError
  // (refusals, unknown variants) and the hub client's platform::hub::HubError.
  std::filesystem::path download(const ModelInfo& model, const Progress& progress = {}) const;
  std::filesystem::path download(ModelVariant variant, const Progress& progress = {}) const;
  std::filesystem::path downloadQwen3(const Qwen3ModelInfo& model, const Progress& progress = {}) const;
  std::filesystem::path downloadQwen3(Qwen3Variant variant, const Progress& progress = {}) const;
  std::filesystem::path downloadQwen3VL(const Qwen3VLModelInfo& model, const Progress& progress = {}) const;
  std::filesystem::path downloadQwen3VL(Qwen3VLVariant variant, const Progress& progress = {}) const;
  std::filesystem::path downloadQwen35(const Qwen35ModelInfo& model, const Progress& progress = {}) const;
  std::filesystem::path downloadQwen35(Qwen35Variant variant, const Progress& progress = {}) const;
  std::filesystem::path downloadByRepoId(const std::string& repoId, const Progress& progress = {}) const;
  // A catalogue id, a Mistral variant text, a folder holding config.json, or a repository id.
  std::filesystem::path resolveModel(const std::string& text, const Progress& progress = {}) const;

 private:
  struct Family;
  std::filesystem::path downloadFamily(const Family& family, const std::string& name, const std::string& repoId,
                                       const std::optional<std::filesystem::path>& found,
                                       const Progress& progress) const;
  static void refuseIfRelocated(const std::string& repoId);
  void ensureTekkenJson(const std::filesystem::path& folder, const Progress& progress) const;

  std::optional<std::string> hfToken_;
  std::function<bool()> shouldAbort_;
};

}  // namespace fluxtext
