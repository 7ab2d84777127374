/*
 * Fills a staging file chunk by chunk and keeps a sidecar listing the chunks that are done. The
 * constructor decides between resuming and starting afresh; after that each write puts its bytes
 * at their offset, marks the chunk and rewrites the sidecar. One mutex guards the descriptor, the
 * set of chunks and the version, so writes from several threads run one after another. Once
 * closed, the writer accepts no more chunks.
 */
#include "AudioCommon/Download/ChunkedFileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "AudioCommon/Download/DownloadError.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "Platform/Files/AtomicFile.h"
#include "Platform/Files/InputFile.h"

namespace fs = std::filesystem;

namespace audio {

ChunkedFileWriter::ChunkedFileWriter(const fs::path& destination, const fs::path& sidecar, int64_t totalSize,
                                     int64_t chunkCount, const std::optional<std::string>& version)
    : sidecar_(sidecar), chunkCount_(chunkCount), version_(version) {
  std::error_code ec;
  // The file has its full length from the start, so a matching size only shows that it belongs to
  // this plan. Which chunks it really holds comes from the sidecar.
  if (fs::exists(destination, ec) && HuggingFaceDownloader::localFileSize(destination) == totalSize) {
    auto record = readRecord(sidecar, chunkCount);
    // A file whose sidecar records no chunk trusts none of its own, so any version may go on in
    // it (chunks that landed in the background are spliced in as before).
    if (!version || record.version == version || record.chunks.empty()) {
      resumedExistingFile_ = true;
      completed_ = std::move(record.chunks);
      // A caller that names no version takes over the recorded one.
      version_ = version ? version : record.version;
    }
  }
  if (!resumedExistingFile_) {
    // The old sidecar must go with the old file, or its indices would vouch for chunks the new,
    // empty file does not hold.
    fs::remove(destination, ec);
    fs::remove(sidecar, ec);
    const int created = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (created < 0) throw DownloadError::failedToDownload("could not create staging file at " + destination.string());
    ::close(created);
  }
  // Opened without O_TRUNC, because a resumed file already holds chunks.
  fd_ = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) throw DownloadError::failedToDownload("could not open staging file at " + destination.string());
  if (::ftruncate(fd_, totalSize) != 0) {
    // A staging file that could not be sized is still written chunk by chunk.
  }
}

ChunkedFileWriter::~ChunkedFileWriter() { close(); }

std::set<int64_t> ChunkedFileWriter::completed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return completed_;
}

std::optional<std::string> ChunkedFileWriter::version() const {
  std::lock_guard<std::mutex> hold(lock_);
  return version_;
}

// The first version known stays, whatever is passed later. It goes to the sidecar at once, without
// waiting for the next chunk.
void ChunkedFileWriter::adoptVersion(const std::string& version) {
  std::lock_guard<std::mutex> hold(lock_);
  if (version_) return;
  version_ = version;
  writeSidecar();
}

void ChunkedFileWriter::write(const std::string& bytes, int64_t offset, int64_t chunkIndex) {
  std::lock_guard<std::mutex> hold(lock_);
  if (closed_) throw DownloadError::failedToDownload("write after close on chunk " + std::to_string(chunkIndex));
  size_t done = 0;
  // pwrite may take only part of the bytes. If 40 of 100 bytes for offset 100 are written, the
  // next call sends the other 60 to offset 140.
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "writing chunk " + std::to_string(chunkIndex));
    }
    done += static_cast<size_t>(n);
  }
  // Marked only after all bytes are written, so a write that throws leaves the chunk to be fetched
  // again.
  completed_.insert(chunkIndex);
  writeSidecar();
}

// The caller must hold lock_, as write and adoptVersion do. Chunks 0 and 2 give [0,2], or with a
// version an object holding that list and the version.
void ChunkedFileWriter::writeSidecar() const {
  // A sidecar that cannot be written only costs a refetch of these chunks after a restart.
  try {
    const nlohmann::json chunks(std::vector<int64_t>(completed_.begin(), completed_.end()));
    const std::string text =
        version_ ? nlohmann::json{{"chunks", chunks}, {"version", *version_}}.dump() : chunks.dump();
    platform::files::AtomicFile out(sidecar_.string());
    out.write(text.data(), text.size());
    out.commit();
  } catch (...) {
  }
}

// Waits for a write in progress, so the descriptor is not closed under it.
void ChunkedFileWriter::close() {
  std::lock_guard<std::mutex> hold(lock_);
  if (closed_) return;
  closed_ = true;
  if (fd_ >= 0) {
    ::fsync(fd_);
    ::close(fd_);
    fd_ = -1;
  }
}

std::set<int64_t> ChunkedFileWriter::readSidecar(const fs::path& sidecar, int64_t chunkCount) {
  return readRecord(sidecar, chunkCount).chunks;
}

// Reads both sidecar forms. Missing or malformed content gives an empty record, so no chunk counts
// as done.
ChunkedFileWriter::Record ChunkedFileWriter::readRecord(const fs::path& sidecar, int64_t chunkCount) {
  const auto text = platform::files::InputFile::tryReadText(sidecar.string());
  if (!text) return {};
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  Record record;
  const nlohmann::json* chunks = &json;
  if (json.is_object()) {
    const auto version = json.find("version");
    const auto listed = json.find("chunks");
    if (version == json.end() || !version->is_string() || listed == json.end()) return {};
    record.version = version->get<std::string>();
    chunks = &*listed;
  }
  if (!chunks->is_array()) return {};
  for (const auto& v : *chunks) {
    if (!v.is_number_integer()) return {};
    const int64_t i = v.get<int64_t>();
    // An index outside the plan is skipped without rejecting the rest: with 4 chunks, [0,3,7]
    // gives 0 and 3.
    if (i >= 0 && i < chunkCount) record.chunks.insert(i);
  }
  return record;
}

}  // namespace audio
