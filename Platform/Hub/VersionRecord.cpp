/*
 * Remembers which listed version each downloaded file had, as a JSON object of path and version
 * strings. The map is loaded when the object is made and answers later questions from memory,
 * while each new entry is merged into the record as it then is on disk. The writer at the top
 * serves other small records as well and turns file errors into HubError.
 */
#include "Platform/Hub/VersionRecord.h"

#include <nlohmann/json.hpp>

#include "Platform/Files/AtomicFile.h"
#include "Platform/Files/FileError.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Hub/HubError.h"
#include "Platform/Hub/Sha256.h"

namespace fs = std::filesystem;

namespace platform::hub {

namespace {

std::map<std::string, std::string> readVersions(const fs::path& folder) {
  std::map<std::string, std::string> versions;
  const auto text = platform::files::InputFile::tryReadText(folder / VersionRecord::kFile);
  if (!text) return versions;
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object() || !json.contains("files") || !json["files"].is_object()) return versions;
  // Entries that are not strings are dropped one by one; the others still count.
  for (const auto& [path, version] : json["files"].items())
    if (version.is_string()) versions[path] = version.get<std::string>();
  return versions;
}

}  // namespace

void writeRecord(const fs::path& target, const std::string& text) {
  try {
    platform::files::AtomicFile file(target.string(), platform::files::TemporaryName::hiddenUnique);
    file.write(text.data(), text.size());
    file.commit();
  } catch (const platform::files::FileError&) {
    throw HubError(HubError::Kind::fileSystem, "Cannot write " + target.string());
  }
}

std::optional<std::string> listedVersion(const std::optional<std::string>& sha256, const std::optional<std::string>& oid) {
  // The prefix keeps the two kinds apart, so a file recorded by its object id does not match a
  // listing that now gives a digest.
  if (sha256) return "sha256:" + *sha256;
  if (oid) return "oid:" + *oid;
  return std::nullopt;
}

// The versions are read through the member because the parameter has been moved from by then;
// folder_ must stay declared before versions_.
VersionRecord::VersionRecord(fs::path folder) : folder_(std::move(folder)), versions_(readVersions(folder_)) {}

bool VersionRecord::holds(const std::string& path, const std::optional<std::string>& listed,
                          const std::optional<std::string>& sha256, const fs::path& local) const {
  if (!listed) return true;
  // A recorded version settles the matter either way, without hashing the file.
  if (const auto it = versions_.find(path); it != versions_.end()) return it->second == *listed;
  // A file that cannot be read has no digest, which never equals the listed one.
  if (sha256) return Sha256::ofFile(local) == sha256;
  return false;
}

void VersionRecord::record(const std::string& path, const std::optional<std::string>& listed) {
  if (!listed) return;
  if (const auto it = versions_.find(path); it != versions_.end() && it->second == *listed) return;
  std::map<std::string, std::string> versions = readVersions(folder_);
  versions[path] = *listed;
  writeRecord(folder_ / kFile, nlohmann::json{{"files", versions}}.dump(1) + "\n");
  // Memory follows only after the write: had it thrown, a retry would otherwise find the entry
  // present and skip writing it.
  versions_ = std::move(versions);
}

}  // namespace platform::hub
