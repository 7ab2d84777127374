// Where the text-encoder checkpoints live: the static side of TextEncoderModelDownloader.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "FluxTextEncoders/Loading/TextEncoderHubApi.h"
#include "FluxTextEncoders/Loading/TextEncoderModelDownloader.h"
#include "Platform/Hub/HubCache.h"
#include "Platform/Hub/HubEndpoint.h"
#include "Platform/Hub/UserFolders.h"

namespace fs = std::filesystem;

namespace fluxtext {

namespace {

// Process-wide state behind the static methods; lock guards both optionals. An empty
// customModelsDirectory selects the default folders, and an empty hubApi means none has been built
// yet.
struct Settings {
  std::mutex lock;
  std::optional<fs::path> customModelsDirectory;
  std::optional<TextEncoderHubApi> hubApi;
};

Settings& settings() {
  // Allocated once and deliberately not deleted, so it remains usable while other static objects
  // are destroyed at exit.
  static Settings* s = new Settings();
  return *s;
}

const std::set<std::string> kSingleFile = {"model.safetensors"};

// A lookup that fails, for example for lack of permission, gives false instead of an exception.
bool hasConfig(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / "config.json", ec);
}

bool isComplete(const fs::path& folder) { return SafetensorsDirectory::verifySeries(folder, kSingleFile, {}).complete; }

bool usable(const fs::path& folder) { return hasConfig(folder) && isComplete(folder); }

// Adds each part of the id as its own path component and skips empty ones: "org/name" gives
// base/org/name. Skipping also matters for a leading slash, since appending an absolute path with
// /= would replace base.
fs::path appendRepo(fs::path base, const std::string& repoId) {
  size_t start = 0;
  // The bound includes size(): after a trailing slash start equals it, substr then returns an
  // empty piece, and the loop ends.
  while (start <= repoId.size()) {
    size_t pos = repoId.find('/', start);
    std::string piece = repoId.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (!piece.empty()) base /= piece;
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return base;
}

fs::path downloadFolder(const std::string& repoId) {
  return appendRepo(TextEncoderModelDownloader::hubDownloadDirectory(), repoId);
}

fs::path snapshotsFolder(const std::string& repoId) {
  return TextEncoderModelDownloader::hubCacheRoot() / platform::hub::hubCacheFolderName(repoId) / "snapshots";
}

// Entry names of the snapshots folder, in listing order.
std::vector<std::string> revisions(const std::string& repoId) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(snapshotsFolder(repoId), ec), end;
  // A repository that was never cached has no such folder; callers see an empty list, not an
  // error.
  if (ec) return names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

// Chooses by name, not by date: of "1a" and "f0" it returns "f0".
std::optional<fs::path> lastSortedRevision(const std::string& repoId) {
  auto names = revisions(repoId);
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  return snapshotsFolder(repoId) / names.back();
}

// The download folder wins over the cache. In the cache only the last sorted revision is tried.
std::optional<fs::path> findInDownloadThenCache(const std::string& repoId) {
  auto direct = downloadFolder(repoId);
  if (usable(direct)) return direct;
  if (auto last = lastSortedRevision(repoId); last && usable(*last)) return last;
  return std::nullopt;
}

std::optional<fs::path> findInDownloadOnly(const std::string& repoId) {
  auto direct = downloadFolder(repoId);
  if (usable(direct)) return direct;
  return std::nullopt;
}

// Works on the text alone, without resolving symlinks: "/a/b/../c/" becomes "/a/c". The length
// test keeps the root "/" from being emptied.
fs::path standardized(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Builds a fresh value without storing it. repoFolder() appends "models" itself, so the base is
// the parent of the custom directory: /data/models gives the base /data and folders such as
// /data/models/org/name.
TextEncoderHubApi makeTextEncoderHubApi() {
  TextEncoderHubApi api;
  if (auto custom = TextEncoderModelDownloader::customModelsDirectory())
    // A trailing "/" would make parent_path() return the folder itself.
    api.downloadBase = standardized(*custom).parent_path();
  else
    api.downloadBase = platform::userCachesDirectory();
  api.endpoint = platform::hub::defaultEndpoint();
  return api;
}

// Builds the shared settings on first use and returns a copy, so a later reconfiguration does not
// alter what a caller already holds. The inner scope releases the lock before reconfigureHubApi(),
// which takes the same non-recursive mutex and would otherwise deadlock.
TextEncoderHubApi sharedTextEncoderHubApi() {
  {
    auto& s = settings();
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.hubApi) return *s.hubApi;
  }
  TextEncoderModelDownloader::reconfigureHubApi();
  auto& s = settings();
  std::lock_guard<std::mutex> lock(s.lock);
  // Once set, hubApi is replaced but not cleared, so it holds a value here.
  return *s.hubApi;
}

fs::path TextEncoderHubApi::repoFolder(const std::string& repoId) const {
  return appendRepo(downloadBase / "models", repoId);
}

std::optional<fs::path> TextEncoderModelDownloader::customModelsDirectory() {
  auto& s = settings();
  std::lock_guard<std::mutex> lock(s.lock);
  return s.customModelsDirectory;
}

// Stores the directory only. A hub API that was already built keeps its old download base until
// reconfigureHubApi() is called.
void TextEncoderModelDownloader::setCustomModelsDirectory(std::optional<fs::path> directory) {
  auto& s = settings();
  std::lock_guard<std::mutex> lock(s.lock);
  s.customModelsDirectory = std::move(directory);
}

fs::path TextEncoderModelDownloader::modelsDirectory() {
  if (auto custom = customModelsDirectory()) return *custom;
  return platform::homeDirectory() / ".mistral" / "models";
}

// Equals modelsDirectory() when a custom directory is set; only the defaults differ.
fs::path TextEncoderModelDownloader::hubDownloadDirectory() {
  if (auto custom = customModelsDirectory()) return *custom;
  return platform::userCachesDirectory() / "models";
}

fs::path TextEncoderModelDownloader::hubCacheRoot() { return platform::hub::hubCacheDirectory(); }

void TextEncoderModelDownloader::reconfigureHubApi() {
  // The client must not switch itself offline on a network monitor's word.
  ::setenv("CI_DISABLE_NETWORK_MONITOR", "1", 1);
  // Built before the lock is taken, because it reads customModelsDirectory(), which locks the same
  // mutex.
  auto api = makeTextEncoderHubApi();
  auto& s = settings();
  std::lock_guard<std::mutex> lock(s.lock);
  s.hubApi = std::move(api);
}

// Requires only config.json, so the folder returned may lack weights; findModelPath adds that
// check.
std::optional<fs::path> TextEncoderModelDownloader::hubCachePath(const ModelInfo& model) {
  auto direct = downloadFolder(model.repoId);
  if (hasConfig(direct)) return direct;
  if (auto last = lastSortedRevision(model.repoId); last && hasConfig(*last)) return last;
  return std::nullopt;
}

std::optional<fs::path> TextEncoderModelDownloader::findModelPath(const ModelInfo& model) {
  if (auto candidate = hubCachePath(model); candidate && isComplete(*candidate)) return candidate;
  std::string dashed;
  // The flat models directory uses one folder per repository: "org/name" is looked up as
  // "org--name".
  for (char c : model.repoId) dashed += c == '/' ? std::string("--") : std::string(1, c);
  fs::path folder = modelsDirectory() / dashed;
  if (usable(folder)) return folder;
  return std::nullopt;
}

bool TextEncoderModelDownloader::isModelDownloaded(const ModelInfo& model) { return findModelPath(model).has_value(); }

std::optional<fs::path> TextEncoderModelDownloader::findQwen3ModelPath(const Qwen3ModelInfo& model) {
  return findInDownloadThenCache(model.repoId);
}
std::optional<fs::path> TextEncoderModelDownloader::findQwen3ModelPath(Qwen3Variant variant) {
  return findInDownloadThenCache(variant.repoId());
}
bool TextEncoderModelDownloader::isQwen3ModelDownloaded(const Qwen3ModelInfo& model) {
  return findQwen3ModelPath(model).has_value();
}
bool TextEncoderModelDownloader::isQwen3ModelDownloaded(Qwen3Variant variant) {
  return findQwen3ModelPath(variant).has_value();
}

// Falls back to a single cache revision, the first one listed, where findInDownloadThenCache takes
// the last in sorted order.
std::optional<fs::path> TextEncoderModelDownloader::findQwen3VLModelPath(const Qwen3VLModelInfo& model) {
  if (auto direct = findInDownloadOnly(model.repoId)) return direct;
  auto names = revisions(model.repoId);
  if (names.empty()) return std::nullopt;
  fs::path first = snapshotsFolder(model.repoId) / names.front();  // listing order, as the file system gives it
  if (usable(first)) return first;
  return std::nullopt;
}
std::optional<fs::path> TextEncoderModelDownloader::findQwen3VLModelPath(Qwen3VLVariant variant) {
  // Consults the download folder only, not the hub cache.
  return findInDownloadOnly(variant.repoId());
}
bool TextEncoderModelDownloader::isQwen3VLModelDownloaded(const Qwen3VLModelInfo& model) {
  return findQwen3VLModelPath(model).has_value();
}
bool TextEncoderModelDownloader::isQwen3VLModelDownloaded(Qwen3VLVariant variant) {
  return findQwen3VLModelPath(variant).has_value();
}

// This family is not looked up in the hub cache, in either overload.
std::optional<fs::path> TextEncoderModelDownloader::findQwen35ModelPath(const Qwen35ModelInfo& model) {
  return findInDownloadOnly(model.repoId);
}
std::optional<fs::path> TextEncoderModelDownloader::findQwen35ModelPath(Qwen35Variant variant) {
  return findInDownloadOnly(variant.repoId());
}
bool TextEncoderModelDownloader::isQwen35ModelDownloaded(Qwen35Variant variant) {
  return findQwen35ModelPath(variant).has_value();
}

// The lookup folder and the download client's folder are derived separately and can differ. With
// the custom directory /data/models both are /data/models/org/name and one entry is returned; with
// /data/enc they are /data/enc/org/name and /data/models/org/name. Both are standardized first so
// that spelling alone does not make them look different.
std::vector<fs::path> TextEncoderModelDownloader::hubDestinations(const std::string& repoId) {
  fs::path first = standardized(downloadFolder(repoId));
  fs::path second = standardized(makeTextEncoderHubApi().repoFolder(repoId));
  if (first == second) return {first};
  return {first, second};
}

// Checks the series alone, without asking for config.json as usable() does.
SafetensorsDirectory::SeriesCheck TextEncoderModelDownloader::verifyShardedModel(const fs::path& folder) {
  return SafetensorsDirectory::verifySeries(folder, kSingleFile, {});
}

// Uses decimal units: 1,500,000,000 gives "1.50 GB" and 250,000,000 gives "250.0 MB".
std::string TextEncoderModelDownloader::formatSize(int64_t bytes) {
  char buf[64];
  double b = static_cast<double>(bytes);
  if (b >= 1e9)
    std::snprintf(buf, sizeof buf, "%.2f GB", b / 1e9);
  else
    std::snprintf(buf, sizeof buf, "%.1f MB", b / 1e6);
  return buf;
}

}  // namespace fluxtext
