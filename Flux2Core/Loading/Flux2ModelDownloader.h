#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Flux2Core/Configuration/ModelRegistry.h"
#include "Flux2Core/Configuration/Quantization.h"
#include "Flux2Core/Loading/Flux2DownloadError.h"
#include "FluxTextEncoders/Loading/SafetensorsDirectory.h"
#include "Platform/Hub/HttpClient.h"
#include "Platform/Hub/HubClient.h"

namespace flux2 {

// The FLUX.2 model store: where a component should live, where a complete copy is, why none
// was found (static side); and the hub download of a missing component (instance side).
class Flux2ModelDownloader {
 public:
  using ModelComponent = ModelRegistry::ModelComponent;
  using Progress = std::function<void(double fraction, const std::string& message)>;

  struct Location {
    std::filesystem::path url;
    bool isOverride = false;
  };

  // ---- Store lookups (read the file system only; never throw)

  // platform::hub::hubCacheDirectory(), taken at the first use, unless set.
  static std::filesystem::path legacyHubCacheDirectory();
  // None: back to the hub's own location, taken again at the next use.
  static void setLegacyHubCacheDirectory(std::optional<std::filesystem::path> directory);

  static std::string repoId(const ModelComponent& component);
  static std::optional<std::string> subfolder(const ModelComponent& component);

  static Location location(const ModelComponent& component);
  static std::optional<std::filesystem::path> findModelPath(const ModelComponent& component, const Location& at);
  static std::optional<std::filesystem::path> findModelPath(const ModelComponent& component);
  // The folders findModelPath looks at, in its order: the override alone, or the component's folder
  // under the models directory, its repository's folder there and the newest revision in the hub
  // cache (the cache's snapshots folder when it holds none), so that a refusal can name them.
  static std::vector<std::filesystem::path> searchedFolders(const ModelComponent& component);
  static bool isDownloaded(const ModelComponent& component);
  static std::optional<std::string> unavailableReason(const ModelComponent& component);
  static std::optional<Flux2Error> destinationProblem(const ModelComponent& component,
                                                      const std::filesystem::path& folder);
  static fluxtext::SafetensorsDirectory::SeriesCheck verifyModel(const std::filesystem::path& folder);
  static std::vector<std::string> symlinkedWeights(const std::filesystem::path& folder);
  static std::vector<std::string> unreachableWeights(const std::filesystem::path& folder);
  static bool isRelocated(const ModelComponent& component);
  // Removes the found copy; refuses overridden and relocated copies (Flux2DownloadError's cases) and
  // passes file-system errors on (std::filesystem::filesystem_error).
  static void deleteModel(const ModelComponent& component);
  static int64_t downloadedSize();
  static int64_t directorySize(const std::filesystem::path& path);
  static std::string formatSize(int64_t bytes);

  // The completeness rule: a configuration file and a complete set of weights.
  static bool isCompleteModel(const std::filesystem::path& folder);

  // ---- Download

  // A token sets HF_TOKEN for the process; it is sent only to the hub's own origin.
  // `shouldAbort` is polled during every transfer and between files: true stops the download
  // with platform::hub::HubError Kind::aborted, keeping the files already complete.
  explicit Flux2ModelDownloader(std::optional<std::string> hfToken = std::nullopt,
                                std::string hubBaseURL = ModelRegistry::hubBaseURL(),
                                std::function<bool()> shouldAbort = {});

  // The folder that holds (or already held) a complete copy. Every file is checked against the
  // size (and digest, where given) its listing announced before it takes its name. Throws
  // Flux2DownloadError, platform::hub::HubError for transport failures, or filesystem errors.
  std::filesystem::path download(const ModelComponent& component, const Progress& progress = {}) const;
  // The dev transformer of the quantization (bf16 or qint8) and the standard VAE.
  void downloadAll(const Flux2QuantizationConfig& config, const Progress& progress = {}) const;

 private:
  using ListedFile = platform::hub::RepoFile;
  std::vector<ListedFile> fetchFileList(const std::string& repoId, const std::optional<std::string>& subfolder) const;
  std::filesystem::path downloadFile(const std::string& repoId, const ListedFile& file,
                                     const std::filesystem::path& destination) const;

  std::optional<std::string> hfToken_;
  std::string hubBaseURL_;
  std::function<bool()> shouldAbort_;
  platform::hub::HttpClient http_;
};

}  // namespace flux2
