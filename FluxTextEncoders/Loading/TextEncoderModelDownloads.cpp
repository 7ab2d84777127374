// Fetching text-encoder checkpoints: the instance side of TextEncoderModelDownloader.
#include <cstdlib>

#include "FluxTextEncoders/Loading/TextEncoderHubApi.h"
#include "FluxTextEncoders/Loading/TextEncoderModelDownloader.h"
#include "Platform/Files/AtomicFile.h"
#include "Platform/Files/FileError.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Hub/HttpClient.h"
#include "Platform/Hub/HubClient.h"
#include "Platform/Hub/HubError.h"
#include "Platform/Logging/DiagnosticWriter.h"

namespace fs = std::filesystem;

namespace fluxtext {

namespace {

// Adds the line break itself, so callers pass a line without one; a leading "\n" in their text
// gives a blank line first.
void printLine(const std::string& text) { platform::logging::outputDiagnostic(text + "\n"); }

// Quotes each name without escaping it: two names a and b give ["a", "b"], and an empty list gives
// [].
std::string listText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

// Used for the check before a download and for the one after it, so both judge a folder by the
// same rule.
const std::set<std::string> kSingleFile = {"model.safetensors"};

}  // namespace

// The per-family texts and steps of a download.
struct TextEncoderModelDownloader::Family {
  // Sent with progress 1.0 when a complete copy is found and no snapshot is made.
  const char* already;
  const char* incompleteWarning;  // null: none printed
  // File name patterns handed to the snapshot call.
  std::vector<std::string> patterns;
  bool emptyLineAfterRepository;
  // Chooses what follows the snapshot: mistral verifies the series and adds tekken.json, qwen3
  // only verifies, available does neither. The mistral value also triggers the tokenizer step for
  // a copy that is already on disk.
  enum class Closing { mistral, qwen3, available } closing;
  // Must not be null for Closing::available, because a std::string is built from it; the other
  // closings leave it null and do not read it.
  const char* availableLabel;  // for Closing::available
};

TextEncoderModelDownloader::TextEncoderModelDownloader(std::optional<std::string> hfToken,
                                                       std::function<bool()> shouldAbort)
    : hfToken_(std::move(hfToken)), shouldAbort_(std::move(shouldAbort)) {
  // Overwrites any HF_TOKEN already in the environment. The download methods ask
  // tokenFromEnvironment() and not hfToken_, so the token has to be placed there; it stays set for
  // the whole process after this object is gone. Without a token the environment is left as it
  // was.
  if (hfToken_) ::setenv("HF_TOKEN", hfToken_->c_str(), 1);
}

// Tests each folder a download of this repository may concern and throws on the first one that
// must not be written to. It changes nothing on disk, so a refusal leaves the folders as they
// were.
void TextEncoderModelDownloader::refuseIfRelocated(const std::string& repoId) {
  for (const auto& folder : hubDestinations(repoId)) {
    if (SafetensorsDirectory::isDirectoryUnreadable(folder))
      throw TextEncoderModelDownloaderError::destinationUnreadable(folder);
    if (SafetensorsDirectory::isOnUnmountedVolume(folder))
      throw TextEncoderModelDownloaderError::destinationVolumeUnavailable(folder);
    // A folder without symlinked weights passes. Beyond this line the loop body can only throw:
    // weightsUnreachable if some weights cannot be reached, otherwise weightsRelocated.
    if (SafetensorsDirectory::symlinkedWeights(folder).empty()) continue;
    auto unreachable = SafetensorsDirectory::unreachableWeights(folder);
    if (!unreachable.empty()) throw TextEncoderModelDownloaderError::weightsUnreachable(folder, unreachable);
    // Only the missing names are taken from this check, to fill the error; its complete flag plays
    // no part in the refusal.
    auto check =
        SafetensorsDirectory::verifySeries(folder, {"model.safetensors", "diffusion_pytorch_model.safetensors"}, {});
    throw TextEncoderModelDownloaderError::weightsRelocated(folder, check.missing);
  }
}

// Common path of the four registry families. The caller passes in found, the result of its own
// lookup; a folder that verifies as complete is returned without a snapshot. Otherwise the
// destination is checked, the snapshot is made and the family's closing steps run. Errors from the
// snapshot pass through to the caller, while an incomplete series after it is at most a printed
// warning and the folder is still returned.
fs::path TextEncoderModelDownloader::downloadFamily(const Family& family, const std::string& name,
                                                    const std::string& repoId, const std::optional<fs::path>& found,
                                                    const Progress& progress) const {
  // Calling an empty std::function throws std::bad_function_call, so the callback is tested before
  // each use.
  auto report = [&](double f, const std::string& m) {
    if (progress) progress(f, m);
  };
  if (found) {
    auto check = SafetensorsDirectory::verifySeries(*found, kSingleFile, {});
    if (check.complete) {
      // Lets a checkpoint whose weights are already complete still gain its tokenizer; the call
      // returns at once if a usable file is there. It comes before the 1.0 report because it may
      // itself report 0.9.
      if (family.closing == Family::Closing::mistral) ensureTekkenJson(*found, progress);
      report(1.0, family.already);
      return *found;
    }
    if (family.incompleteWarning) {
      printLine(family.incompleteWarning + listText(check.missing));
      printLine("Re-downloading...");
    }
  }
  // Comes before the first progress report and the snapshot, so a refused destination costs no
  // transfer.
  refuseIfRelocated(repoId);
  report(0.0, "Starting download of " + name + "...");
  printLine("\nDownloading " + name + " from HuggingFace...");
  printLine("Repository: " + repoId);
  if (family.emptyLineAfterRepository) printLine("");

  // Each download works on its own copy of the shared client, with the token of the moment.
  auto api = sharedTextEncoderHubApi();
  platform::hub::HubClient client({api.endpoint, platform::hub::tokenFromEnvironment(), shouldAbort_});
  fs::path folder = client.snapshot(
      repoId, "main", family.patterns, api.repoFolder(repoId), [&](const platform::hub::SnapshotProgress& p) {
        report(p.fraction, "Downloading file " + std::to_string(p.filesCompleted) + "/" + std::to_string(p.filesTotal));
      });
  switch (family.closing) {
    case Family::Closing::mistral: {
      auto check = SafetensorsDirectory::verifySeries(folder, kSingleFile, {});
      if (!check.complete)
        printLine("\nWarning: Download may be incomplete. Missing files: " + listText(check.missing));
      // Runs even after the incomplete warning, and ahead of the 1.0 report so that 1.0 stays the
      // last value the callback receives.
      ensureTekkenJson(folder, progress);
      report(1.0, "Download complete!");
      printLine("\nDownload complete: " + folder.string());
      break;
    }
    case Family::Closing::qwen3: {
      // Same check as for mistral, with its own wording and no tokenizer step after it.
      auto check = SafetensorsDirectory::verifySeries(folder, kSingleFile, {});
      if (!check.complete)
        printLine("\nWarning: Qwen3 download may be incomplete. Missing files: " + listText(check.missing));
      report(1.0, "Download complete!");
      printLine("\nQwen3 download complete: " + folder.string());
      break;
    }
    // No second series check here: the folder is reported as the snapshot call returned it.
    case Family::Closing::available:
      report(1.0, "Download complete!");
      printLine(std::string(family.availableLabel) + folder.string());
      break;
  }
  return folder;
}

// The static Family is built once, on the first call, and C++ makes that initialization
// thread-safe; the other families do the same. The patterns name no tokenizer beyond the JSON
// files, and ensureTekkenJson covers tekken.json afterwards.
fs::path TextEncoderModelDownloader::download(const ModelInfo& model, const Progress& progress) const {
  static const Family family{"Model already downloaded",  "Warning: Incomplete download detected. Missing files: ",
                             {"*.json", "*.safetensors"}, true,
                             Family::Closing::mistral,    nullptr};
  return downloadFamily(family, model.name, model.repoId, findModelPath(model), progress);
}

fs::path TextEncoderModelDownloader::download(ModelVariant variant, const Progress& progress) const {
  auto row = TextEncoderModelRegistry::shared().model(variant);
  // A variant without a registry row is an error here, before the lookup on disk or any download
  // begins.
  if (!row) throw TextEncoderModelDownloaderError::simple(FluxEncoderError::Kind::modelNotFound);
  return download(*row, progress);
}

// Asks for tokenizer.model along with the weights, so this family needs no separate tokenizer
// request.
fs::path TextEncoderModelDownloader::downloadQwen3(const Qwen3ModelInfo& model, const Progress& progress) const {
  static const Family family{"Qwen3 model already downloaded",
                             "Warning: Incomplete Qwen3 download detected. Missing files: ",
                             {"*.json", "*.safetensors", "tokenizer.model"},
                             true,
                             Family::Closing::qwen3,
                             nullptr};
  return downloadFamily(family, model.name, model.repoId, findQwen3ModelPath(model), progress);
}

fs::path TextEncoderModelDownloader::downloadQwen3(Qwen3Variant variant, const Progress& progress) const {
  auto row = TextEncoderModelRegistry::shared().qwen3Model(variant);
  if (!row) throw TextEncoderModelDownloaderError::simple(FluxEncoderError::Kind::qwen3ModelNotFound);
  return downloadQwen3(*row, progress);
}

// The lookup used here also considers a hub cache snapshot, so a cached copy can satisfy the call
// without a download.
fs::path TextEncoderModelDownloader::downloadQwen3VL(const Qwen3VLModelInfo& model, const Progress& progress) const {
  static const Family family{"Qwen3-VL model already downloaded",
                             "Warning: Incomplete Qwen3-VL download detected. Missing files: ",
                             {"*.json", "*.safetensors", "tokenizer.model"},
                             true,
                             Family::Closing::available,
                             "Qwen3-VL model available at: "};
  return downloadFamily(family, model.name, model.repoId, findQwen3VLModelPath(model), progress);
}

fs::path TextEncoderModelDownloader::downloadQwen3VL(Qwen3VLVariant variant, const Progress& progress) const {
  auto row = TextEncoderModelRegistry::shared().qwen3VLModel(variant);
  if (!row) throw TextEncoderModelDownloaderError::simple(FluxEncoderError::Kind::qwen3VLModelNotFound);
  return downloadQwen3VL(*row, progress);
}

// The null warning text keeps downloadFamily from printing its incomplete and re-downloading
// lines; the patterns additionally take in *.jinja files.
fs::path TextEncoderModelDownloader::downloadQwen35(const Qwen35ModelInfo& model, const Progress& progress) const {
  static const Family family{"Qwen3.5 model already downloaded",
                             nullptr,
                             {"*.json", "*.safetensors", "tokenizer.model", "*.jinja"},
                             false,
                             Family::Closing::available,
                             "Qwen3.5 model available at: "};
  return downloadFamily(family, model.name, model.repoId, findQwen35ModelPath(model), progress);
}

fs::path TextEncoderModelDownloader::downloadQwen35(Qwen35Variant variant, const Progress& progress) const {
  auto row = TextEncoderModelRegistry::shared().qwen35Model(variant);
  if (!row) throw TextEncoderModelDownloaderError::simple(FluxEncoderError::Kind::qwen35ModelNotFound);
  return downloadQwen35(*row, progress);
}

// Takes a repository id directly, with no registry row. It neither looks for an existing copy nor
// verifies the series afterwards, so the snapshot call is made every time. No callback goes to the
// snapshot, hence progress sees only 0.0 and 1.0.
fs::path TextEncoderModelDownloader::downloadByRepoId(const std::string& repoId, const Progress& progress) const {
  refuseIfRelocated(repoId);
  if (progress) progress(0.0, "Starting download...");
  printLine("\nDownloading from HuggingFace: " + repoId);
  auto api = sharedTextEncoderHubApi();
  platform::hub::HubClient client({api.endpoint, platform::hub::tokenFromEnvironment(), shouldAbort_});
  fs::path folder = client.snapshot(repoId, "main", {"*.json", "*.safetensors"}, api.repoFolder(repoId));
  if (progress) progress(1.0, "Download complete!");
  printLine("Model available at: " + folder.string());
  return folder;
}

// Tries the meanings of text in a fixed order: a registry key, a variant's raw value, a local
// folder, and last a hub repository id. A registered model therefore wins over a local folder of
// the same name, and text that matches nothing else leads to a download attempt.
fs::path TextEncoderModelDownloader::resolveModel(const std::string& text, const Progress& progress) const {
  const auto& registry = TextEncoderModelRegistry::shared();
  std::optional<ModelInfo> row = registry.model(text);
  if (!row)
    if (auto variant = ModelVariant::fromRawValue(text)) row = registry.model(*variant);
  if (row) {
    // An existing copy is returned at once, without any progress report.
    if (auto found = findModelPath(*row)) return *found;
    return download(*row, progress);
  }
  std::error_code ec;
  // The config.json alone marks a local folder; its weights are not checked here. With the
  // error_code overload a failed lookup counts as absent instead of throwing.
  if (fs::exists(fs::path(text) / "config.json", ec)) return text;
  return downloadByRepoId(text, progress);
}

// Ensures that folder holds a tekken.json. Hub errors other than an abort, unusable responses and
// file errors end in a printed warning and a normal return, so a missing tokenizer does not turn a
// finished weight download into a failure.
void TextEncoderModelDownloader::ensureTekkenJson(const fs::path& folder, const Progress& progress) const {
  fs::path target = folder / "tekken.json";
  {
    std::error_code ec;
    auto size = fs::file_size(target, ec);
    // The file is kept only if its size can be read, is above 1000 bytes, and it opens for
    // reading. The response below must pass the same limit, so a file written here is not fetched
    // again for its size.
    if (!ec && size > 1000 && platform::files::InputFile::tryOpen(target)) return;
  }
  if (progress) progress(0.9, "Downloading tekken.json tokenizer...");
  printLine("Downloading tekken.json from Mistral AI repository...");
  // A plain request: the tokenizer is public, so no token goes with it.
  platform::hub::HttpClient::Options plain;
  plain.shouldAbort = shouldAbort_;
  platform::hub::HttpClient http(plain);
  platform::hub::HttpClient::Request request;
  request.maxBodyBytes = platform::hub::kListingByteLimit;  // the real file is about 15 MB
  std::string url =
      sharedTextEncoderHubApi().endpoint + "/mistralai/Mistral-Small-3.2-24B-Instruct-2506/resolve/main/tekken.json";
  platform::hub::HttpResponse response;
  try {
    response = http.get(url, request);
  } catch (const platform::hub::HubError& e) {
    if (e.kind() == platform::hub::HubError::Kind::aborted) throw;  // a stop is the caller's, not a warning
    printLine(std::string("Warning: Could not download tekken.json: ") + e.what());
    return;
  }
  // Judged before the disk is touched, so an error status or a short or oversized body cannot
  // replace an existing file. A body of 1000 bytes is refused, one of 1001 is accepted.
  if (response.status != 200 || response.body.size() <= 1000 || response.oversized) {
    printLine("Warning: Failed to download tekken.json - response invalid");
    return;
  }
  try {
    platform::files::AtomicFile file(target.string(), platform::files::TemporaryName::hiddenUnique);
    file.write(response.body.data(), response.body.size());
    file.commit();
  } catch (const platform::files::FileError&) {
    printLine("Warning: Could not download tekken.json: could not write " + target.string());
    return;
  }
  // Integer division gives decimal megabytes rounded down: 14,900,000 bytes prints as 14MB.
  printLine("tekken.json downloaded successfully (" + std::to_string(response.body.size() / 1000000) + "MB)");
}

}  // namespace fluxtext
