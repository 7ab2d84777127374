#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace audio {

// The one error type of the model downloader.
class DownloadError : public std::runtime_error {
 public:
  enum class Case { failedToDownload, invalidRemoteFileName, stalled, checksumMismatch, networkUnavailable };

  static DownloadError failedToDownload(const std::string& message) {
    return {Case::failedToDownload, "Failed to download: " + message};
  }
  static DownloadError invalidRemoteFileName(const std::string& name) {
    return {Case::invalidRemoteFileName, "Refusing to write unsafe remote file name: " + escaped(name)};
  }
  static DownloadError stalled(const std::string& modelId, int64_t seconds) {
    return {Case::stalled, "Download stalled for " + modelId + ": no progress in " + std::to_string(seconds) + "s"};
  }
  static DownloadError checksumMismatch(const std::string& file, const std::string& expected,
                                        const std::string& actual) {
    return {Case::checksumMismatch, "Checksum mismatch for " + file + ": expected " + expected + ", got " + actual};
  }
  static DownloadError networkUnavailable(const std::string& modelId, const std::string& detail) {
    return {Case::networkUnavailable, "Network unavailable while fetching " + modelId + ": " + detail};
  }

  Case kind() const { return kind_; }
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
  // Stalls and lost networks let a download fall back to a sufficient cache.
  bool isNetworkFailure() const { return kind_ == Case::stalled || kind_ == Case::networkUnavailable; }

 private:
  DownloadError(Case kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Case kind_;
};

}  // namespace audio
