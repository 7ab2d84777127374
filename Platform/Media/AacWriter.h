#pragma once

#include <string>
#include <vector>

namespace platform::media {

// Encodes mono samples as AAC-LC at `bitRate` and writes them to `path`. The container is chosen
// from the extension of `nameForFormat` (so a temporary file can be written for a final name);
// an extension that names no container gives MPEG-4 (.m4a). Throws MediaFailure(encode).
void writeAac(const std::string& path, const std::string& nameForFormat, const std::vector<float>& samples, int rate,
              int bitRate);

}  // namespace platform::media
