/*
 * Unpacks the regular files of a tar archive into one flat folder, and writes small tar archives
 * from members held in memory, both through libarchive. Extraction goes entry by entry: the header
 * decides whether the member is wanted, then its data is copied in chunks against one byte budget
 * for the whole archive. The names returned are relative to the folder, in the archive's order.
 */
#include "tools/Checkpoints/TarArchive.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "Platform/Files/FileError.h"
#include "Platform/Files/InputFile.h"
#include "tools/Checkpoints/ConversionError.h"
#include "tools/Checkpoints/ConversionStages.h"

namespace fs = std::filesystem;

namespace checkpoints {

std::vector<std::string> extractTarFiles(const fs::path& path, const fs::path& folder) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  std::optional<platform::files::InputFile> file;
  try {
    file.emplace(path.string());
  } catch (const platform::files::FileError& e) {
    throw ConversionError::badFile(path.string(), "cannot open the file: " + e.reason());
  }
  // Libarchive reads through this descriptor as the loop below goes, so `file` has to stay open
  // until the last member is copied.
  if (archive_read_open_fd(a.get(), file->descriptor(), 1 << 20) != ARCHIVE_OK)
    throw ConversionError::notATarArchive(path.string(),
                                          std::string("not a readable tar archive: ") + archive_error_string(a.get()));
  // A compressed archive can unpack to any size: past a few times its own, it is no checkpoint
  // (weights hardly compress) but a disk filler, stopped before the disk is full.
  std::error_code sizeError;
  const uintmax_t archiveBytes = fs::file_size(path, sizeError);
  // An archive of 100 MiB may unpack to 464 MiB (4 * 100 + 64). The fixed 64 MiB leaves room for
  // small archives that compress well, and is the whole budget when the size cannot be had.
  const uintmax_t limit = (sizeError ? 0 : archiveBytes) * 4 + (uintmax_t{64} << 20);
  uintmax_t unpacked = 0;
  fs::create_directories(folder);
  // Files extracted before a failure stay in the folder; nothing here removes them.
  std::vector<std::string> written;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry, so only worse results end the extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      throw ConversionError::badFile(path.string(),
                                     std::string("broken tar archive: ") + archive_error_string(a.get()));
    const char* raw = archive_entry_pathname(entry);
    // Directories in the member's path are dropped: "a/b/model.pt" becomes "model.pt". Members
    // whose paths end alike therefore go to the same file.
    const std::string name = raw ? fs::path(raw).filename().string() : "";
    // Directories, links and other special entries are passed over, as are names that leave no
    // file name, such as "dir/".
    if (archive_entry_filetype(entry) != AE_IFREG || name.empty() || name == "." || name == "..") {
      archive_read_data_skip(a.get());
      continue;
    }
    std::ofstream out(folder / name, std::ios::binary);
    if (!out) throw ConversionError::badFile((folder / name).string(), "cannot write the extracted file");
    char buffer[1 << 16];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n < 0)
        throw ConversionError::badFile(path.string(),
                                       std::string("broken tar member: ") + archive_error_string(a.get()));
      if (n == 0) break;
      // Counted over all members and before the write, so the chunk that passes the limit never
      // reaches the disk.
      unpacked += static_cast<uintmax_t>(n);
      if (unpacked > limit)
        throw ConversionError::badFile(path.string(), "unpacks to more than " + std::to_string(limit) +
                                                          " bytes, four times the archive and more: not a checkpoint");
      // A failed write leaves the stream in its failed state, so the one check after closing
      // covers every chunk.
      out.write(buffer, n);
    }
    out.close();  // what is still buffered fails here on a full disk
    if (!out) throw ConversionError::badFile((folder / name).string(), "cannot write the extracted file");
    written.push_back(name);
    if (written.size() == 1) holdAt("unpack");
  }
  return written;
}

void writeTar(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  // Restricted pax writes plain ustar headers and adds extended ones only for entries that need
  // them, such as very long names.
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error("cannot write " + path.string());
  for (const auto& [name, bytes] : members) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    // The size goes into the header, which precedes the data, so it must be set before the header
    // is written.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_write_header(a.get(), e.get());
    archive_write_data(a.get(), bytes.data(), bytes.size());
  }
  archive_write_close(a.get());
}

}  // namespace checkpoints
