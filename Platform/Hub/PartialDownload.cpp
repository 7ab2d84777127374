/*
 * Keeps the state of an unfinished download in two hidden files whose names follow from the
 * target's path alone. Reading, writing and removing therefore need only that path, and the folder
 * scan goes the other way, from a record's name back to its target. The record decides: the scan
 * does not report bytes without a readable one.
 */
#include "Platform/Hub/PartialDownload.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "Platform/Files/InputFile.h"
#include "Platform/Hub/VersionRecord.h"

namespace fs = std::filesystem;

namespace platform::hub {

namespace {

constexpr const char* kData = ".incomplete";
constexpr const char* kRecord = ".incomplete-record";

fs::path beside(const fs::path& destination, const char* suffix) {
  return destination.parent_path() / ("." + destination.filename().string() + suffix);
}

}  // namespace

fs::path PartialDownload::dataPath(const fs::path& destination) { return beside(destination, kData); }

fs::path PartialDownload::recordPath(const fs::path& destination) { return beside(destination, kRecord); }

std::optional<PartialDownload::Record> PartialDownload::read(const fs::path& destination) {
  const auto text = files::InputFile::tryReadText(recordPath(destination));
  if (!text) return std::nullopt;
  // With exceptions turned off, damaged text parses to a discarded value, which is not an object
  // and so counts as no record.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto url = json.find("url"), size = json.find("size"), validator = json.find("validator"),
             sha256 = json.find("sha256");
  if (url == json.end() || !url->is_string() || size == json.end() || !size->is_number_integer() ||
      validator == json.end() || !validator->is_string())
    return std::nullopt;
  Record record{url->get<std::string>(), size->get<int64_t>(), std::nullopt, validator->get<std::string>()};
  // The digest is the one optional field: a record without it, or with another type there, is
  // still valid.
  if (sha256 != json.end() && sha256->is_string()) record.sha256 = sha256->get<std::string>();
  return record;
}

void PartialDownload::write(const fs::path& destination, const Record& record) {
  nlohmann::json json = {{"url", record.url}, {"size", record.size}, {"validator", record.validator}};
  if (record.sha256) json["sha256"] = *record.sha256;
  writeRecord(recordPath(destination), json.dump() + "\n");
}

void PartialDownload::remove(const fs::path& destination) noexcept {
  std::error_code ignored;
  // Each removal ignores its own error, so a missing data file does not keep the record from being
  // removed.
  fs::remove(dataPath(destination), ignored);
  fs::remove(recordPath(destination), ignored);
}

std::vector<PartialDownload::InProgress> PartialDownload::under(const fs::path& folder) {
  std::vector<InProgress> found;
  std::error_code error;
  const std::string suffix = kRecord;
  // An error ends the walk and leaves what was found so far as the result.
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The name must hold the leading dot, the suffix and at least one character between them.
    if (name.size() <= suffix.size() + 1 || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    // ".model.bin.incomplete-record" has 28 characters and the suffix 18, so the 9 after the dot
    // are taken: "model.bin".
    const fs::path target = it->path().parent_path() / name.substr(1, name.size() - 1 - suffix.size());
    const auto record = read(target);
    struct stat data {};
    // lstat does not follow links, so a symbolic link in place of the data file is skipped, as is
    // a record whose announced size is not positive.
    if (!record || record->size <= 0 || ::lstat(dataPath(target).c_str(), &data) != 0 || !S_ISREG(data.st_mode))
      continue;
    found.push_back({target, static_cast<int64_t>(data.st_size), record->size});
  }
  return found;
}

}  // namespace platform::hub
