#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::hub {

// The bytes of a download that broke off, kept beside its target as ".<name>.incomplete" with a
// record ".<name>.incomplete-record" of what they are the start of: the URL asked for, the size
// and SHA-256 announced for the file, and the validator the server sent with it (its strong ETag,
// else its Last-Modified date). A later download of that file asks for the rest with a range that
// holds only while the server's file is still that one (If-Range) and starts again otherwise.
// Hidden, so that no listing of the folder takes them for the file; not a temporary of
// LiveTemporaries, so that a Ctrl-C leaves them for the next run.
struct PartialDownload {
  struct Record {
    std::string url;
    int64_t size = -1;
    std::optional<std::string> sha256;
    std::string validator;
  };

  static std::filesystem::path dataPath(const std::filesystem::path& destination);
  static std::filesystem::path recordPath(const std::filesystem::path& destination);

  // The record kept for `destination`; none when there is none or it does not parse.
  static std::optional<Record> read(const std::filesystem::path& destination);
  // Written whole (AtomicFile). Throws HubError Kind::fileSystem.
  static void write(const std::filesystem::path& destination, const Record& record);
  // The bytes and the record, whichever exist. Never fails.
  static void remove(const std::filesystem::path& destination) noexcept;

  // What downloads into `folder` (and below) have so far: the target's path, the bytes written
  // and the size announced, for every partial file with a record. Never fails.
  struct InProgress {
    std::filesystem::path target;
    int64_t bytes = 0;
    int64_t size = 0;
  };
  static std::vector<InProgress> under(const std::filesystem::path& folder);
};

}  // namespace platform::hub
