#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace platform::hub {

// A small record of the client's own (a ref, a folder's versions), written whole over `target`.
// Throws HubError Kind::fileSystem when it cannot be written.
void writeRecord(const std::filesystem::path& target, const std::string& text);

// What identifies the content of a listed file: "sha256:<hex>" when the listing gives its digest,
// else "oid:<id>" (the entry's object id, which changes with its content); none when it gives
// neither.
std::optional<std::string> listedVersion(const std::optional<std::string>& sha256, const std::optional<std::string>& oid);

// The versions of the files a download stored in a folder, by repository path, kept beside them in
// kFile. A file present with the listed size is kept only while it is the listed version, so that
// after a version change on the hub (same size, another digest) it is fetched again instead of
// being used with the other files of the new version.
class VersionRecord {
 public:
  static constexpr const char* kFile = ".hub-versions";  // JSON; no suffix that a file pattern would take

  // The folder's record as it is now; an unreadable or damaged one counts as empty.
  explicit VersionRecord(std::filesystem::path folder);

  // Whether `local`, present with the listed size for the repository path `path`, is the listed
  // version: the one recorded for it, else (stored before versions were recorded, or placed by
  // hand) the listed SHA-256 when there is one; with only an object id listed, no. With no version
  // listed only the size can tell, and it is kept.
  bool holds(const std::string& path, const std::optional<std::string>& listed,
             const std::optional<std::string>& sha256, const std::filesystem::path& local) const;

  // Records `listed` for `path` once the file holds it, written at once and whole over what the
  // record holds by then (another download into the folder may have added to it). Nothing for
  // none. Throws HubError Kind::fileSystem when the record cannot be written.
  void record(const std::string& path, const std::optional<std::string>& listed);

 private:
  std::filesystem::path folder_;
  std::map<std::string, std::string> versions_;
};

}  // namespace platform::hub
