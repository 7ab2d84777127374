#pragma once
// Tar archives (plain or gzip-compressed), as .nemo checkpoints are packed.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tools/Checkpoints/CheckpointError.h"

namespace checkpoints {

// A file whose bytes are no tar archive at all (its first block already), as opposed to an
// archive broken further in: what a reader of .nemo files is handed in place of one.
class NotATarArchive : public CheckpointError {
 public:
  using CheckpointError::CheckpointError;
};

// Extracts every regular file of the archive into `folder` under its own base name (folders inside
// the archive are flattened; links, devices and names that are not plain file names are skipped, so
// nothing lands outside the folder). Returns the base names written. Throws NotATarArchive for a
// file that is none, CheckpointError for the rest, also for an archive that unpacks to more than
// four times its size and 64 MiB.
std::vector<std::string> extractTarFiles(const std::filesystem::path& archive, const std::filesystem::path& folder);

// Writes an uncompressed tar archive of the given (name, bytes) members.
void writeTar(const std::filesystem::path& archive, const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace checkpoints
