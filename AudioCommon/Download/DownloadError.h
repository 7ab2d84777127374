#pragma once

#include <cstdint>
#include <string>

#include "AudioCommon/AudioModelError.h"

namespace audio {

// The cases of the model downloader: each makes an AudioModelError of its case
// (isDownloadFailure(); isNetworkFailure() for a stall or a lost network).
struct DownloadError {
  static AudioModelError failedToDownload(const std::string& message) {
    return {AudioModelError::Case::failedToDownload, "Failed to download: " + message};
  }
  static AudioModelError invalidRemoteFileName(const std::string& name) {
    return {AudioModelError::Case::invalidRemoteFileName,
            "Refusing to write unsafe remote file name: " + escaped(name)};
  }
  static AudioModelError stalled(const std::string& modelId, int64_t seconds) {
    return {AudioModelError::Case::stalled,
            "Download stalled for " + modelId + ": no progress in " + std::to_string(seconds) + "s"};
  }
  static AudioModelError checksumMismatch(const std::string& file, const std::string& expected,
                                          const std::string& actual) {
    return {AudioModelError::Case::checksumMismatch,
            "Checksum mismatch for " + file + ": expected " + expected + ", got " + actual};
  }
  static AudioModelError networkUnavailable(const std::string& modelId, const std::string& detail) {
    return {AudioModelError::Case::networkUnavailable, "Network unavailable while fetching " + modelId + ": " + detail};
  }

  // Control characters (a NUL among them, which would cut the message) as \xNN.
  static std::string escaped(const std::string& text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
      if (c >= 0x20 && c != 0x7f) {
        out += static_cast<char>(c);
      } else {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }
};

}  // namespace audio
