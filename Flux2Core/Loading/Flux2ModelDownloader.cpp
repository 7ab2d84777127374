/*
 * Finds complete model copies on disk and downloads a component when there is none. A lookup first
 * settles where the component should live, then tests candidate folders with one completeness
 * rule; an override is the sole candidate when set. When nothing is found, a second check tells a
 * plain absence, which a download may fill, from a folder that must not be touched, such as one on
 * an unmounted disk. The download runs both steps, takes a lock on the folder, looks again, and
 * only then lists and fetches files. The hub cache path is state shared by the whole process and
 * guarded by a mutex.
 */
#include "Flux2Core/Loading/Flux2ModelDownloader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Flux2Core/Utils/ByteCount.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Platform/Hub/HubCache.h"
#include "Platform/Hub/HubClient.h"
#include "Platform/Hub/HubError.h"
#include "Platform/Logging/ProgressLog.h"

namespace fs = std::filesystem;
using fluxtext::SafetensorsDirectory;

namespace flux2 {

namespace {

// Both isCompleteModel and verifyModel pass these two lists to verifySeries, so they judge the
// weights of a folder alike.
const std::set<std::string> kSingleFileNames = {"model.safetensors", "diffusion_pytorch_model.safetensors"};
const std::vector<std::string> kSingleFilePrefixes = {"flux-2-klein"};

// lock guards value; an empty value means the path has yet to be taken from the hub.
struct HubCacheSetting {
  std::mutex lock;
  std::optional<fs::path> value;
};

HubCacheSetting& hubCacheSetting() {
  // Allocated once and never freed, so it can still be used while other static objects are being
  // destroyed at exit.
  static HubCacheSetting* s = new HubCacheSetting();
  return *s;
}

// Links are followed, so a link to a regular file counts. The error_code overload turns a dangling
// link or an unreadable path into false instead of an exception.
bool isRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Splits at '/' and drops empty pieces: "org//name/" gives "org" and "name", and an empty id gives
// none. No piece contains a slash, so appending one to a folder cannot replace it with an absolute
// path.
std::vector<std::string> repoPieces(const std::string& repoId) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // The bound includes size() because start lands there after a trailing slash; substr then yields
  // an empty piece and the loop ends.
  while (start <= repoId.size()) {
    size_t pos = repoId.find('/', start);
    std::string piece = repoId.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return pieces;
}

// Sums file sizes through directories and symbolic links; whatever cannot be read adds 0. visited
// is passed by value, so it holds just the directories on the way down to this item: a link back
// to one of them adds 0, while two sibling links to the same directory each count it.
int64_t sizeOfItem(const std::string& path, int hopsRemaining, std::set<std::string> visited) {
  struct stat st;
  // lstat reports the link itself, not its target, which lets the code below count the hops.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISLNK(st.st_mode)) {
    if (hopsRemaining < 1) return 0;
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec || target.empty()) return 0;
    // A relative target is resolved from the link's own folder: "/m/a/w" pointing to "../b/w"
    // becomes "/m/a/../b/w".
    if (target.is_relative()) target = fs::path(path).parent_path() / target;
    return sizeOfItem(target.string(), hopsRemaining - 1, visited);
  }
  if (S_ISDIR(st.st_mode)) {
    // Inode numbers are unique only within one device, so the key needs both parts.
    std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    if (visited.count(key)) return 0;
    visited.insert(key);
    std::error_code ec;
    fs::directory_iterator it(path, ec), end;
    if (ec) return 0;
    int64_t total = 0;
    // An error while reading on ends the loop and keeps the sum so far.
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      total += sizeOfItem(it->path().string(), hopsRemaining, visited);
    }
    return total;
  }
  return static_cast<int64_t>(st.st_size);
}

bool endsWith(const std::string& s, const std::string& suffix) {
  // The length test must come first, as the unsigned subtraction would wrap for a string shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Any failure gives false. The cleanup in download relies on this, since it removes the folder
// when the answer is true.
bool isEmptyDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && fs::is_empty(p, ec) && !ec;
}

}  // namespace

// ---- Store lookups

fs::path Flux2ModelDownloader::legacyHubCacheDirectory() {
  auto& s = hubCacheSetting();
  std::lock_guard<std::mutex> lock(s.lock);
  if (!s.value) s.value = platform::hub::hubCacheDirectory();
  // The path is copied while the lock is held, so a concurrent setter cannot change it under the
  // reader.
  return *s.value;
}

void Flux2ModelDownloader::setLegacyHubCacheDirectory(std::optional<fs::path> directory) {
  auto& s = hubCacheSetting();
  std::lock_guard<std::mutex> lock(s.lock);
  s.value = std::move(directory);
}

std::string Flux2ModelDownloader::repoId(const ModelComponent& component) {
  switch (component.kind()) {
    case ModelComponent::Kind::transformer:
      return component.transformerVariant().huggingFaceRepo();
    case ModelComponent::Kind::textEncoder:
      return "mistralai/Mistral-Small-3.2-24B-Instruct-2506";
    case ModelComponent::Kind::vae:
      return component.vaeVariant().huggingFaceRepo();
  }
  return "";
}

// No value means that the repository is listed from its root.
std::optional<std::string> Flux2ModelDownloader::subfolder(const ModelComponent& component) {
  switch (component.kind()) {
    case ModelComponent::Kind::transformer:
      return component.transformerVariant().huggingFaceSubfolder();
    case ModelComponent::Kind::textEncoder:
      return std::nullopt;
    case ModelComponent::Kind::vae:
      return component.vaeVariant().huggingFaceSubfolder();
  }
  return std::nullopt;
}

bool Flux2ModelDownloader::isCompleteModel(const fs::path& folder) {
  // Either configuration file is enough. This test comes first and spares the check of the weights
  // when both are absent.
  if (!isRegularFile(folder / "config.json") && !isRegularFile(folder / "model_index.json")) return false;
  return SafetensorsDirectory::verifySeries(folder, kSingleFileNames, kSingleFilePrefixes).complete;
}

// Tells where the component belongs, whether or not anything is there. Overrides are not consulted
// for the text encoder, so its location always comes from localPath.
Flux2ModelDownloader::Location Flux2ModelDownloader::location(const ModelComponent& component) {
  if (component.kind() != ModelComponent::Kind::textEncoder) {
    if (auto o = ModelRegistry::pathOverride(component)) return {*o, true};
  }
  return {ModelRegistry::localPath(component), false};
}

namespace {

// "org/name" becomes the folder org/name below the models directory.
fs::path repositoryFolder(const std::string& repo) {
  fs::path folder = ModelRegistry::modelsDirectory();
  for (const auto& piece : repoPieces(repo)) folder /= piece;
  return folder;
}

fs::path snapshotsFolder(const std::string& repo) {
  return Flux2ModelDownloader::legacyHubCacheDirectory() / platform::hub::hubCacheFolderName(repo) / "snapshots";
}

// The last revision by name, as the hub's own tools keep them.
std::optional<fs::path> newestSnapshot(const std::string& repo) {
  // A cache without this repository has no snapshots folder; opening it fails and gives no value.
  const fs::path snapshots = snapshotsFolder(repo);
  std::error_code ec;
  fs::directory_iterator it(snapshots, ec), end;
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  if (names.empty()) return std::nullopt;
  // Names are compared as text, not by time: of "3f" and "a1", "a1" wins even if it was written
  // earlier. Files are not filtered out, so callers still have to test the result.
  return snapshots / *std::max_element(names.begin(), names.end());
}

}  // namespace

// The first complete folder wins. An incomplete override gives no value at all rather than falling
// back to another copy, so the user's choice is never silently replaced. From the hub cache only
// the last revision is tried, even when an earlier one is complete.
std::optional<fs::path> Flux2ModelDownloader::findModelPath(const ModelComponent& component, const Location& at) {
  if (at.isOverride) {
    if (isCompleteModel(at.url)) return at.url;
    return std::nullopt;
  }
  if (isCompleteModel(at.url)) return at.url;
  const std::string repo = repoId(component);
  if (const fs::path byRepo = repositoryFolder(repo); isCompleteModel(byRepo)) return byRepo;
  if (const auto last = newestSnapshot(repo); last && isCompleteModel(*last)) return last;
  return std::nullopt;
}

// Repeats the order of findModelPath without sharing code with it, so a change to one must be made
// in the other.
std::vector<fs::path> Flux2ModelDownloader::searchedFolders(const ModelComponent& component) {
  const Location at = location(component);
  if (at.isOverride) return {at.url};
  const std::string repo = repoId(component);
  std::vector<fs::path> folders{at.url};
  // The small decoder's folder is its repository's.
  if (const fs::path byRepo = repositoryFolder(repo); byRepo != at.url) folders.push_back(byRepo);
  folders.push_back(newestSnapshot(repo).value_or(snapshotsFolder(repo)));
  return folders;
}

// Code that goes on to use the location calls the other overload with it, so that the search and
// the later steps work on the same folder even if the override changes in between.
std::optional<fs::path> Flux2ModelDownloader::findModelPath(const ModelComponent& component) {
  return findModelPath(component, location(component));
}

bool Flux2ModelDownloader::isDownloaded(const ModelComponent& component) {
  return findModelPath(component).has_value();
}

// Explains why a folder without a complete model must not be downloaded into; no value means that
// nothing stands in the way. Both callers ask only after findModelPath has failed, and the last
// case depends on that: it takes the model to be incomplete without testing it again.
std::optional<Flux2Error> Flux2ModelDownloader::destinationProblem(const ModelComponent& component,
                                                                   const fs::path& folder) {
  std::string name = component.displayName();
  if (SafetensorsDirectory::isDirectoryUnreadable(folder))
    return Flux2DownloadError::destinationUnreadable(name, folder.string());
  if (SafetensorsDirectory::isOnUnmountedVolume(folder))
    return Flux2DownloadError::destinationVolumeUnavailable(name, folder.string());
  // Weights that are links mark a relocated model. Fetching into such a folder would put local
  // copies in place of the links, so it ends in an error either way: unreachable targets are
  // reported first, otherwise the files that are lacking.
  if (SafetensorsDirectory::symlinkedWeights(folder).empty()) return std::nullopt;
  auto unreachable = SafetensorsDirectory::unreachableWeights(folder);
  if (!unreachable.empty()) return Flux2DownloadError::weightsUnreachable(name, folder.string(), unreachable);
  return Flux2DownloadError::weightsRelocated(name, folder.string(), verifyModel(folder).missing);
}

// No value has two meanings: the model was found, or it is simply not downloaded yet and nothing
// prevents fetching it. Callers who need to tell them apart must also ask isDownloaded.
std::optional<std::string> Flux2ModelDownloader::unavailableReason(const ModelComponent& component) {
  auto at = location(component);
  if (findModelPath(component, at)) return std::nullopt;
  if (auto problem = destinationProblem(component, at.url)) return problem->description();
  // Reached when the override's folder shows no more specific problem. Without an override the
  // same state just calls for a download.
  if (at.isOverride)
    return component.displayName() + "'s path override (" + at.url.string() +
           ") holds no complete model \u2014 restore the files there or clear the override.";
  return std::nullopt;
}

// Looks at the weights alone. A folder can pass here and still fail isCompleteModel, which also
// wants a configuration file.
fluxtext::SafetensorsDirectory::SeriesCheck Flux2ModelDownloader::verifyModel(const fs::path& folder) {
  return SafetensorsDirectory::verifySeries(folder, kSingleFileNames, kSingleFilePrefixes);
}

std::vector<std::string> Flux2ModelDownloader::symlinkedWeights(const fs::path& folder) {
  return SafetensorsDirectory::symlinkedWeights(folder);
}

std::vector<std::string> Flux2ModelDownloader::unreachableWeights(const fs::path& folder) {
  return SafetensorsDirectory::unreachableWeights(folder);
}

// An override counts as relocated without a look at the disk, even if its folder is empty.
// Otherwise one linked weight file in the found copy is enough.
bool Flux2ModelDownloader::isRelocated(const ModelComponent& component) {
  auto at = location(component);
  if (at.isOverride) return true;
  auto found = findModelPath(component, at);
  if (!found) return false;
  return !symlinkedWeights(*found).empty();
}

void Flux2ModelDownloader::deleteModel(const ModelComponent& component) {
  auto at = location(component);
  // Tested before the search, so an override is refused even when its folder holds no model.
  if (at.isOverride) throw Flux2DownloadError::deletionRefusedForOverride(component.displayName());
  auto found = findModelPath(component, at);
  if (!found) return;
  // remove_all deletes links but not their targets, so the folder would vanish while the external
  // files stayed behind with nothing pointing to them. Hence the refusal before anything is
  // removed.
  if (!symlinkedWeights(*found).empty())
    throw Flux2DownloadError::deletionRefusedForRelocatedWeights(component.displayName(), found->string());
  fs::remove_all(*found);  // throws filesystem_error
  Flux2Debug::info("Deleted " + component.displayName());
}

// The limit of 40 applies to the links followed on the way to any one item, not to the total,
// because each branch gets its own count.
int64_t Flux2ModelDownloader::directorySize(const fs::path& path) { return sizeOfItem(path.string(), 40, {}); }

int64_t Flux2ModelDownloader::downloadedSize() {
  using TV = ModelRegistry::TransformerVariant;
  // Adds up a fixed list of components; the text encoder is not among them. Copies found through
  // an override are included.
  int64_t total = 0;
  for (auto component : {ModelComponent::transformer(TV::qint8), ModelComponent::transformer(TV::bf16),
                         ModelComponent::vae(ModelRegistry::VAEVariant::standard)}) {
    if (auto found = findModelPath(component)) total += directorySize(*found);
  }
  return total;
}

std::string Flux2ModelDownloader::formatSize(int64_t bytes) { return formatByteCount(bytes); }

// ---- Download

Flux2ModelDownloader::Flux2ModelDownloader(std::optional<std::string> hfToken, std::string hubBaseURL,
                                           std::function<bool()> shouldAbort)
    : hfToken_(std::move(hfToken)),
      hubBaseURL_(std::move(hubBaseURL)),
      shouldAbort_(std::move(shouldAbort)),
      http_([&] {
        while (!hubBaseURL_.empty() && hubBaseURL_.back() == '/') hubBaseURL_.pop_back();
        platform::hub::HttpClient::Options o;
        o.bearerToken = hfToken_;
        o.tokenOrigin = platform::hub::originOf(hubBaseURL_);
        o.requestTimeoutSeconds = 60;
        o.transferTimeoutSeconds = 3600;
        o.shouldAbort = shouldAbort_;
        return platform::hub::HttpClient(o);
      }()) {
  // The last argument makes the token replace a value already in the environment. Without a token
  // the variable is left as it was.
  if (hfToken_) ::setenv("HF_TOKEN", hfToken_->c_str(), 1);
}

std::vector<Flux2ModelDownloader::ListedFile> Flux2ModelDownloader::fetchFileList(
    const std::string& repoId, const std::optional<std::string>& subfolder) const {
  std::string url = hubBaseURL_ + "/api/models/" + repoId + "/tree/main";
  // With the subfolder "vae" the URL ends in "/tree/main/vae", which limits the listing to that
  // folder.
  if (subfolder) url += "/" + *subfolder;
  // A URL without a recognizable origin is rejected before any request is made.
  if (!platform::hub::originOf(url)) throw Flux2DownloadError::downloadFailed("Invalid URL: " + url);
  platform::hub::HttpClient::Request request;
  request.maxBodyBytes = platform::hub::kListingByteLimit;
  auto response = http_.get(url, request);
  switch (response.status) {
    case 200:
      break;
    case 401:
      throw Flux2DownloadError::downloadFailed(
          "Authentication required. Set HF_TOKEN environment variable or pass token to downloader.", 401);
    case 403:
      throw Flux2DownloadError::downloadFailed(
          "Access denied. You may need to accept the model's license at " + hubBaseURL_ + "/" + repoId, 403);
    default:
      throw Flux2DownloadError::downloadFailed("HTTP " + std::to_string(response.status), response.status);
  }
  // The status passed on is 200 because the request itself succeeded; only its body is unusable.
  if (response.oversized)
    throw Flux2DownloadError::downloadFailed(
        "File list larger than " + std::to_string(platform::hub::kListingByteLimit) + " bytes", 200);
  // The last argument turns off exceptions: malformed text gives a discarded value, which is not
  // an array and so fails the test below. An empty array passes, and download then reports that no
  // model files were found.
  auto parsed = nlohmann::json::parse(response.body, nullptr, false);
  bool valid =
      parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const auto& e) { return e.is_object(); });
  if (!valid) throw Flux2DownloadError::downloadFailed("Invalid JSON response", 200);
  std::vector<ListedFile> files;
  // Entries for which listedFile returns nothing are skipped without failing the whole listing.
  for (const auto& entry : parsed)
    if (auto file = platform::hub::listedFile(entry)) files.push_back(std::move(*file));
  return files;
}

fs::path Flux2ModelDownloader::downloadFile(const std::string& repoId, const ListedFile& file,
                                            const fs::path& destination) const {
  const std::string& filePath = file.path;
  // The unencoded form is kept for the error message only; the request uses the encoded one.
  std::string plain = hubBaseURL_ + "/" + repoId + "/resolve/main/" + filePath;
  std::string url =
      hubBaseURL_ + "/" + platform::hub::encodePath(repoId) + "/resolve/main/" + platform::hub::encodePath(filePath);
  if (!platform::hub::originOf(url)) throw Flux2DownloadError::downloadFailed("Invalid URL: " + plain);
  platform::hub::HttpClient::Request request;
  request.expectedSize = file.size;
  request.expectedSha256 = file.sha256;
  request.resumable = true;  // a large file broken off is taken up where it stopped
  platform::hub::HttpResponse response;
  try {
    response = http_.download(url, destination, platform::logging::TransferProgress(repoId + "/" + filePath, file.size),
                              request);
  } catch (const platform::hub::HubError& e) {
    // A body that is not what the listing announced was not kept.
    if (e.kind() == platform::hub::HubError::Kind::invalidResponse)
      throw Flux2DownloadError::downloadFailed("Failed to download " + filePath + ": " + e.what());
    // Other kinds, such as aborted, pass through unchanged, so a caller can tell a requested stop
    // from a failed download.
    throw;
  }
  if (response.status != 200)
    throw Flux2DownloadError::downloadFailed("Failed to download " + filePath, response.status);
  return destination;
}

fs::path Flux2ModelDownloader::download(const ModelComponent& component, const Progress& progress) const {
  auto report = [&](double fraction, const std::string& message) {
    if (progress) progress(fraction, message);
  };
  auto at = location(component);
  // This first look needs neither the lock nor the network, and leaves the disk untouched when the
  // model is present.
  if (auto found = findModelPath(component, at)) {
    report(1.0, "Model already downloaded");
    return *found;
  }
  const fs::path destination = at.url;
  // Must come before create_directories, which could otherwise create an ordinary folder at the
  // path of a disk that isn't mounted.
  if (auto problem = destinationProblem(component, destination)) throw *problem;

  std::error_code ec;
  // Has to be recorded before the folder is created, or the cleanup could not tell a new folder
  // from one that was there before.
  bool existed = fs::exists(destination, ec);
  fs::create_directories(destination);  // a failure is thrown unchanged
  // Runs on every way out, exceptions included, and takes back the folder if this call made it and
  // nothing was stored. Parent folders created along with it remain. Errors go to an error_code
  // because a destructor must not throw. It refers to destination, which is declared earlier and
  // so outlives it.
  struct RemoveIfEmptyAndNew {
    const fs::path& path;
    bool existed;
    ~RemoveIfEmptyAndNew() {
      if (!existed && isEmptyDirectory(path)) {
        std::error_code ec;
        fs::remove(path, ec);
      }
    }
  } cleanup{destination, existed};

  // Asked up front, so that a read-only folder fails before the wait for the lock and before any
  // transfer.
  if (::access(destination.c_str(), W_OK) != 0)
    throw Flux2DownloadError::destinationNotWritable(component.displayName(), destination.string());

  std::string repo = repoId(component);
  // One download into the folder at a time: a second process waits, then finds the first's files.
  const auto lock = platform::hub::downloadLock(destination, repo, shouldAbort_);
  if (auto found = findModelPath(component, at)) {
    report(1.0, "Model already downloaded");
    return *found;
  }
  report(0.0, "Fetching file list for " + component.displayName() + "...");
  Flux2Debug::info("Downloading " + component.displayName() + " from " + repo);

  auto listed = fetchFileList(repo, subfolder(component));
  // Other listed files, such as a README, fall into neither group and are not fetched.
  std::vector<ListedFile> configs, weights;
  for (const auto& file : listed) {
    if (endsWith(file.path, ".safetensors"))
      weights.push_back(file);
    else if (endsWith(file.path, ".json") || file.path == "tokenizer.model")
      configs.push_back(file);
  }
  // Sorting makes the sequence independent of the listing: configurations by path, then weights by
  // path, so part 00001 comes before part 00002.
  const auto byPath = [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; };
  std::sort(configs.begin(), configs.end(), byPath);
  std::sort(weights.begin(), weights.end(), byPath);
  std::vector<ListedFile> selected = configs;
  selected.insert(selected.end(), weights.begin(), weights.end());
  // Without this an empty selection would skip the loop below and be reported as a complete
  // download.
  if (selected.empty()) throw Flux2DownloadError::modelNotFound("No model files found in " + repo);
  // Every name is checked before anything is fetched: a listing must not steer files elsewhere.
  for (const auto& file : selected)
    if (!platform::hub::isSafeRelativePath(file.path))
      throw Flux2DownloadError::downloadFailed("Unsafe file name in listing: " + file.path);
  // Without a size nothing bounds a body, nor tells a complete file from a cut one.
  for (const auto& file : selected)
    if (file.size < 0) throw Flux2DownloadError::downloadFailed("No size listed for " + file.path);

  int64_t total = 0;
  const size_t n = selected.size();
  for (size_t i = 0; i < n; ++i) {
    if (shouldAbort_ && shouldAbort_())
      throw platform::hub::HubError(platform::hub::HubError::Kind::aborted, "The download of " + repo + " was stopped");
    // Only the last part of the path is kept: "vae/config.json" is stored as config.json directly
    // in the destination, which is where isCompleteModel looks for it.
    std::string name = fs::path(selected[i].path).filename().string();
    // Progress counts files, not bytes: with four files it reports 0, 0.25, 0.5 and 0.75 as each
    // one starts, and 1.0 after the loop.
    report(static_cast<double>(i) / static_cast<double>(n), "Downloading " + name + "...");
    fs::path stored = downloadFile(repo, selected[i], destination / name);
    std::error_code sizeError;
    auto size = fs::file_size(stored, sizeError);
    // A size that cannot be read counts as 0. This affects only the total shown, not the outcome.
    total += sizeError ? 0 : static_cast<int64_t>(size);
    Flux2Debug::info("Downloaded " + name + " (" + formatSize(total) + " total)");
  }
  report(1.0, "Download complete: " + formatSize(total));
  return destination;
}

void Flux2ModelDownloader::downloadAll(const Flux2QuantizationConfig& config, const Progress& progress) const {
  // Resolved before any transfer, so a quantization without matching weights fails with nothing
  // fetched.
  auto variant = ModelRegistry::TransformerVariant::fromRawValue(config.transformer.rawValue());
  if (!variant)
    throw Flux2Error::invalidConfiguration("no dev transformer weights for quantization " +
                                           config.transformer.rawValue());
  // Maps one download's progress onto a third of the whole: the VAE at one half gives (1 + 0.5) /
  // 3 = 0.5. The two downloads thus reach 2/3, and the closing report goes to 1.0. progress is
  // captured by reference, which holds because the callbacks are used only during this call;
  // offset must be copied, as it ends with the lambda that made them.
  auto forward = [&](float offset) -> Progress {
    return [&progress, offset](double f, const std::string& message) {
      if (progress) progress((offset + static_cast<float>(f)) / 3.0f, message);
    };
  };
  // The downloads run one after the other. If the transformer fails, its exception leaves here and
  // the VAE is not started; a component already on disk returns at once.
  download(ModelComponent::transformer(*variant), forward(0));
  download(ModelComponent::vae(ModelRegistry::VAEVariant::standard), forward(1));
  if (progress) progress(1.0, "All models downloaded");
}

}  // namespace flux2
