// The repository manifest: the hub's tree listing, shard indexes, redundant consolidated weights
// and file digests.
#include "AudioCommon/Download/RepoManifest.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "AudioCommon/AudioLog.h"
#include "AudioCommon/Download/DownloadError.h"
#include "AudioCommon/Download/DownloadTask.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Hub/HttpClient.h"
#include "Platform/Hub/HubClient.h"
#include "Platform/Hub/HubEndpoint.h"
#include "Platform/Hub/HubError.h"
#include "Platform/Hub/Sha256.h"

namespace fs = std::filesystem;
using platform::hub::HttpClient;

namespace audio {

int64_t RepoManifest::totalBytes() const {
  int64_t total = 0;
  // For a manifest from fetchManifest the sum cannot overflow, because negative sizes and totals
  // past the int64 limit are refused there.
  for (const auto& f : files) total += f.size;
  return total;
}

std::vector<RepoFile> RepoManifest::matching(const std::vector<std::string>& globs) const {
  // No globs means the whole manifest, not an empty selection.
  if (globs.empty()) return files;
  std::vector<RepoFile> out;
  for (const auto& f : files)
    for (const auto& g : globs)
      if (::fnmatch(g.c_str(), f.path.c_str(), 0) == 0) {
        // With flags of 0 a "*" also matches "/", so "*.json" takes "a/b.json" too. Leaving the
        // inner loop at the first match lists a file once even when two globs fit it, and the
        // result keeps the manifest's order.
        out.push_back(f);
        break;
      }
  return out;
}

std::optional<RepoFile> RepoManifest::file(const std::string& path) const {
  for (const auto& f : files)
    if (f.path == path) return f;
  return std::nullopt;
}

namespace {

std::string trimmed(const std::string& s, const char* space = " \t\r\n\v\f") {
  const size_t b = s.find_first_not_of(space);
  // Text made up of nothing but the given characters has no first position to cut from, so it
  // becomes empty here.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// The hub token, or none. A token that would not fit in one header line is not sent at all.
std::optional<std::string> hubToken() {
  const char* raw = std::getenv("HF_TOKEN");
  // The second variable is read when the first is unset, not when it is blank: HF_TOKEN set to an
  // empty string means no token, whatever the other one holds.
  if (!raw) raw = std::getenv("HUGGING_FACE_HUB_TOKEN");
  if (!raw) return std::nullopt;
  const std::string token = trimmed(raw);
  if (token.empty()) return std::nullopt;
  // Line breaks around the token are already trimmed off, so a trailing newline does no harm; a
  // control character left inside it does.
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7f) {
      AudioLog::download.error("The hub token holds control characters; requests go without it");
      return std::nullopt;
    }
  return token;
}

// Reads the tensor-to-shard map of an index, with parse exceptions turned off so that bad JSON
// ends as nullopt. One value that is not a string discards the whole map, since a partial one
// would make needed shards look unlisted. An empty "weight_map" gives an empty map instead of
// nullopt, so callers test for both.
std::optional<std::map<std::string, std::string>> weightMap(const std::string& indexData) {
  const auto json = nlohmann::json::parse(indexData, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto map = json.find("weight_map");
  if (map == json.end() || !map->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : map->items()) {
    if (!value.is_string()) return std::nullopt;
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Gives the base without slashes at either end, because callers append paths that start with "/"
// and would otherwise produce a double slash.
std::string HuggingFaceDownloader::hubBaseURL() {
  std::string base = resolvedEndpoint().value_or(platform::hub::kPublicEndpoint);
  while (!base.empty() && base.front() == '/') base.erase(0, 1);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

HttpClient HuggingFaceDownloader::hubClient() {
  HttpClient::Options options;
  options.bearerToken = hubToken();
  options.tokenOrigin = platform::hub::originOf(hubBaseURL());
  return HttpClient(options);
}

std::string HuggingFaceDownloader::resolveURL(const std::string& modelId, const std::string& file) {
  // The id and the path become parts of the URL: neither may climb out of the repository.
  if (!platform::hub::isValidRepoId(modelId) || !platform::hub::isSafeRelativePath(file))
    throw DownloadError::failedToDownload(modelId + "/" + file + ": invalid URL");
  const std::string url = hubBaseURL() + "/" + modelId + "/resolve/main/" + platform::hub::encodePath(file);
  // The finished address is parsed once more, so a base that yields no usable origin fails here
  // and not later inside a transfer.
  if (!platform::hub::originOf(url)) throw DownloadError::failedToDownload(modelId + "/" + file + ": invalid URL");
  return url;
}

std::optional<std::string> HuggingFaceDownloader::headerString(const platform::hub::HttpResponse& response,
                                                               const std::string& name) {
  std::string wanted = name;
  for (auto& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto found = response.headers.find(wanted);  // the client keeps names in lower case
  if (found == response.headers.end()) return std::nullopt;
  return found->second;
}

// Finds the "next" target in a Link header, or nullopt when there is none, which fetchManifest
// takes as the last page. The value is cut at commas into links and each link at semicolons into a
// target and its parameters. For example, `</a?c=2>; rel="next"` gives the hub base followed by
// "/a?c=2", while a link with another rel is passed over.
std::optional<std::string> HuggingFaceDownloader::nextPageURL(const std::string& linkHeader) {
  auto split = [](const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, separator))
      if (!part.empty()) parts.push_back(part);
    return parts;
  };
  for (const auto& piece : split(linkHeader, ',')) {
    const auto parts = split(piece, ';');
    if (parts.size() < 2) continue;
    bool next = false;
    for (size_t i = 1; i < parts.size(); ++i) {
      const std::string p = trimmed(parts[i]);
      next = next || p == "rel=\"next\"" || p == "rel=next";
    }
    if (!next) continue;
    const std::string target = trimmed(parts[0]);
    if (target.size() < 2 || target.front() != '<' || target.back() != '>') continue;
    std::string url = target.substr(1, target.size() - 2);
    // A target that starts with "/" is relative to the hub, so it gets the base in front before
    // its origin is checked.
    if (!url.empty() && url[0] == '/') url = hubBaseURL() + url;
    if (!platform::hub::originOf(url)) return std::nullopt;
    return url;
  }
  return std::nullopt;
}

// Turns one page of the listing into files. A body that is not an array of objects rejects the
// whole page, and unparsable JSON ends the same way because the parser is told not to throw.
// Entries that are not files, or have no usable path, are just skipped.
std::vector<RepoFile> HuggingFaceDownloader::parseTreePage(const std::string& body, const std::string& modelId) {
  const auto malformed = [&] { return DownloadError::failedToDownload(modelId + ": malformed tree listing"); };
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_array()) throw malformed();
  for (const auto& entry : json)
    if (!entry.is_object()) throw malformed();
  std::vector<RepoFile> files;
  for (const auto& entry : json) {
    const auto type = entry.find("type");
    if (type == entry.end() || !type->is_string() || *type != "file") continue;
    const auto path = entry.find("path");
    if (path == entry.end() || !path->is_string() || path->get<std::string>().empty()) continue;
    RepoFile file{path->get<std::string>(), 0, std::nullopt};
    const auto lfs = entry.find("lfs");
    const bool hasLfs = lfs != entry.end() && lfs->is_object();
    // The size in the "lfs" object wins over the entry's own, which is the fallback; with neither,
    // the size stays 0.
    if (hasLfs && lfs->contains("size") && (*lfs)["size"].is_number())
      file.size = (*lfs)["size"].get<int64_t>();
    else if (entry.contains("size") && entry["size"].is_number())
      file.size = entry["size"].get<int64_t>();
    // A negative size would corrupt the totals and the overflow test in fetchManifest, which
    // assume sizes of 0 or more.
    if (file.size < 0) throw malformed();
    if (const auto oid = entry.find("oid"); oid != entry.end() && oid->is_string() && !oid->get<std::string>().empty())
      file.oid = oid->get<std::string>();
    if (hasLfs && lfs->contains("oid") && (*lfs)["oid"].is_string()) {
      std::string oid = (*lfs)["oid"].get<std::string>();
      if (oid.rfind("sha256:", 0) == 0) oid.erase(0, 7);
      // The digest may come with or without its "sha256:" prefix, and what remains must be 64
      // characters long, the length of a SHA-256 in hex. It is stored in lower case so that
      // digests can be compared as plain text; an id of another length sets no digest.
      if (oid.size() == 64) {
        for (auto& c : oid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        file.sha256 = oid;
      }
    }
    files.push_back(std::move(file));
  }
  return files;
}

// Collects the complete listing by following Link headers from page to page. All pages share one
// byte budget, one set of seen paths and one running total, so the limits hold for the listing as
// a whole. Any bad page fails the call, and no partial manifest is returned.
RepoManifest HuggingFaceDownloader::fetchManifest(const std::string& modelId, const std::string& revision) {
  if (!platform::hub::isValidRepoId(modelId)) throw DownloadError::failedToDownload(modelId + ": invalid tree URL");
  std::string url = hubBaseURL() + "/api/models/" + modelId + "/tree/" + platform::hub::encodePath(revision) +
                    "?recursive=true&expand=true";
  const auto home = platform::hub::originOf(hubBaseURL());
  if (!home || !platform::hub::originOf(url)) throw DownloadError::failedToDownload(modelId + ": invalid tree URL");
  const HttpClient client = hubClient();
  HttpClient::Request request;
  request.requestTimeoutSeconds = 30;
  const auto task = DownloadTask::current();
  // The task is captured by value, so the callback keeps its own handle on it for as long as the
  // request is in use.
  request.shouldAbort = [task] { return task->isCancelled(); };

  RepoManifest manifest{modelId, revision, {}};
  std::set<std::string> seen;
  int64_t total = 0;
  int64_t budget = platform::hub::kListingByteLimit;  // all pages together
  for (int extraPages = 0;; ++extraPages) {
    task->check();
    platform::hub::HttpResponse response;
    // Each request may use only what earlier pages left over: with a limit of 100 bytes, a first
    // page of 30 leaves 70 for the rest.
    request.maxBodyBytes = budget;
    try {
      response = client.get(url, request);
    } catch (const platform::hub::HubError& e) {
      // An abort caused by cancellation should surface as the task's own error, so the task is
      // asked first; if it does not throw, the client's error goes on.
      if (e.kind() == platform::hub::HubError::Kind::aborted) task->check();
      throw;
    }
    if (response.status < 200 || response.status > 299)
      throw DownloadError::failedToDownload(modelId + ": tree listing HTTP " + std::to_string(response.status));
    if (response.oversized)
      throw DownloadError::failedToDownload(modelId + ": tree listing larger than " +
                                            std::to_string(platform::hub::kListingByteLimit) + " bytes");
    budget -= static_cast<int64_t>(response.body.size());
    for (auto& file : parseTreePage(response.body, modelId)) {
      // A path repeated on the same or a later page keeps its first entry, and is dropped before
      // its size can be counted twice.
      if (!seen.insert(file.path).second) continue;
      // Compared by subtraction because adding first could itself overflow: with the total 5 below
      // the limit, a file of 6 bytes is refused.
      if (file.size > std::numeric_limits<int64_t>::max() - total)
        throw DownloadError::failedToDownload(modelId + ": malformed tree listing");
      total += file.size;
      manifest.files.push_back(std::move(file));
    }
    const auto link = headerString(response, "Link");
    if (!link) break;
    const auto next = nextPageURL(*link);
    if (!next) break;
    // The counter is 0 on the first page, so at 63 the 64th page has been read and a link to yet
    // another one is an error.
    if (extraPages == 63) throw DownloadError::failedToDownload(modelId + ": tree listing exceeded 64 pages");
    // Pages are followed only on the hub's own origin.
    if (!(platform::hub::originOf(*next) == home))
      throw DownloadError::failedToDownload(modelId + ": tree listing page points to another host");
    url = *next;
  }
  return manifest;
}

// The index is optional, so an unlisted file, an invalid address, an error status, an oversized
// answer or a failed request all give nullopt. Cancellation is the exception and still ends the
// download.
std::optional<std::string> HuggingFaceDownloader::fetchShardIndex(const std::string& modelId,
                                                                  const RepoManifest& manifest) {
  const auto listed = manifest.file("model.safetensors.index.json");
  if (!listed) return std::nullopt;
  std::string url;
  try {
    url = resolveURL(modelId, "model.safetensors.index.json");
  } catch (...) {
    return std::nullopt;
  }
  HttpClient::Request request;
  request.requestTimeoutSeconds = 30;
  // The listed size bounds the answer (and an index is never near 256 MiB).
  request.maxBodyBytes = listed->size > 0 ? std::min<int64_t>(listed->size, 256 << 20) : 256 << 20;
  const auto task = DownloadTask::current();
  request.shouldAbort = [task] { return task->isCancelled(); };
  try {
    auto response = hubClient().get(url, request);
    if (response.status >= 200 && response.status <= 299 && !response.oversized) return std::move(response.body);
  } catch (...) {
    // Swallows the request's error unless the task was cancelled, in which case the check throws
    // out of this handler.
    task->check();
  }
  AudioLog::download.debug("Could not fetch shard index for " + AudioLog::privateValue(modelId));
  return std::nullopt;
}

// Drops the .safetensors files that the index does not name and keeps everything else. If the
// index names "a-1.safetensors" and "a-2.safetensors", a listed "model.safetensors" goes while
// "config.json" stays. Paths must match the index's shard names exactly.
std::vector<RepoFile> HuggingFaceDownloader::applyingShardIndex(const std::vector<RepoFile>& files,
                                                                const std::string& indexData) {
  const auto map = weightMap(indexData);
  if (!map) return files;
  std::set<std::string> shards;
  for (const auto& [tensor, shard] : *map) shards.insert(shard);
  // Filtering by an empty set would drop every weight file, so an index without shards changes
  // nothing, just like an unreadable one.
  if (shards.empty()) return files;
  std::vector<RepoFile> out;
  for (const auto& f : files)
    if (!endsWith(f.path, ".safetensors") || shards.count(f.path)) out.push_back(f);
  return out;
}

// Deletes model.safetensors only after a chain of checks: the index does not name it, each indexed
// shard is present as a regular file, and each tensor in its header appears in the index.
// Whichever check fails, the file stays, because losing weights costs more than keeping a spare
// copy.
void HuggingFaceDownloader::removeRedundantConsolidatedWeights(const Path& directory, const std::string& indexData) {
  const auto map = weightMap(indexData);
  if (!map) return;
  std::set<std::string> shards;
  for (const auto& [tensor, shard] : *map) shards.insert(shard);
  // If the index names model.safetensors itself, the file is one of the shards and must not be
  // deleted.
  if (shards.empty() || shards.count("model.safetensors")) return;
  const fs::path single = directory / "model.safetensors";
  std::error_code ec;
  if (!fs::is_regular_file(single, ec)) return;
  for (const auto& shard : shards) {
    // Shard names come from a downloaded file: only safe relative names are looked at.
    if (!platform::hub::isSafeRelativePath(shard) || !fs::is_regular_file(directory / shard, ec)) return;
  }
  const auto names = safetensorsTensorNames(single);
  // An unreadable header or one without tensors proves nothing. Without the emptiness test, the
  // loop below would have no name to reject and the file would count as covered.
  bool covered = names && !names->empty();
  if (covered)
    for (const auto& name : *names) covered = covered && map->count(name);
  if (!covered) {
    AudioLog::download.debug("Leaving model.safetensors in " + directory.string() + ": not provably redundant");
    return;
  }
  if (fs::remove(single, ec) && !ec) {
    AudioLog::download.notice("Removed redundant model.safetensors from " + directory.string() +
                              ": its tensors are all supplied by the indexed shards");
  } else {
    AudioLog::download.debug("Could not remove " + single.string() + ": " + ec.message());
  }
}

// Lists tensor names from the header alone, so the cost does not grow with the weights behind it.
// The file starts with an 8-byte length, followed by that many bytes of JSON whose keys are the
// names. A short read or bad JSON gives nullopt, which is distinct from an empty set.
std::optional<std::set<std::string>> HuggingFaceDownloader::safetensorsTensorNames(const Path& file) {
  auto input = platform::files::InputFile::tryOpen(file.string());
  if (!input) return std::nullopt;
  std::istream& in = input->stream();
  unsigned char lengthBytes[8];
  if (!in.read(reinterpret_cast<char*>(lengthBytes), 8)) return std::nullopt;
  uint64_t n = 0;
  // The length is little-endian, so the bytes are folded in from last to first: 10 01 followed by
  // six zero bytes gives 0x0110, or 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | lengthBytes[i];
  // The length comes from the file, so it is limited to 128 MiB before a buffer of that size is
  // allocated.
  if (n < 1 || n > 134217728) return std::nullopt;
  std::string header(n, '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(n))) return std::nullopt;
  const auto json = nlohmann::json::parse(header, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  std::set<std::string> names;
  for (const auto& [key, value] : json.items())
    if (key != "__metadata__") names.insert(key);
  return names;
}

std::optional<std::string> HuggingFaceDownloader::fileSHA256(const Path& file) {
  return platform::hub::Sha256::ofFile(file);
}

}  // namespace audio
