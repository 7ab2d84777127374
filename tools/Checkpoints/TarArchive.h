#pragma once
// Tar archives (plain or gzip-compressed), as .nemo checkpoints are packed.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tools/Checkpoints/ConversionError.h"

namespace checkpoints {

// Extracts every regular file of the archive into `folder` under its own base name (folders inside
// the archive are flattened; links, devices and names that are not plain file names are skipped, so
// nothing lands outside the folder). Returns the base names written. Throws ConversionError:
// notATarArchive for a file that is none, badFile for the rest, also for an archive that unpacks to
// more than four times its size and 64 MiB.
std::vector<std::string> extractTarFiles(const std::filesystem::path& archive, const std::filesystem::path& folder);

// Writes an uncompressed tar archive of the given (name, bytes) members.
void writeTar(const std::filesystem::path& archive, const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace checkpoints
