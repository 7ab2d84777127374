// The downloader's settings: environment variables read at every use, and the process-wide
// background-transfer switch.
#include <cstdlib>
#include <limits>
#include <mutex>

#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "Platform/Hub/HubEndpoint.h"

namespace audio {
namespace {

// An optional sign and decimal digits only, within 64 bits.
std::optional<int64_t> integerSetting(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !*raw) return std::nullopt;
  const std::string text(raw);
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  uint64_t magnitude = 0;
  // A negative number may go one further than a positive one, since -2^63 fits in 64 bits and 2^63
  // does not.
  const uint64_t limit =
      negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = uint64_t(c - '0');
    // Tested before multiplying, so that the product can neither pass the limit nor wrap. At the
    // positive limit 9223372036854775807 with magnitude 922337203685477580, a digit 7 passes,
    // while 8 lowers the quotient to 922337203685477579 and is rejected.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // The smallest value is returned directly, because its magnitude has no positive int64_t to
  // negate.
  if (negative) return magnitude == limit ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
  return int64_t(magnitude);
}

// Zero and negative values take the fallback, just as unset or malformed ones do.
int64_t positiveSetting(const char* name, int64_t fallback) {
  const auto v = integerSetting(name);
  return v && *v > 0 ? *v : fallback;
}

std::mutex& backgroundTransferLock() {
  static std::mutex lock;
  return lock;
}
// The reference may be used only while backgroundTransferLock() is held.
std::optional<BackgroundTransferConfiguration>& backgroundTransferValue() {
  static std::optional<BackgroundTransferConfiguration> value;
  return value;
}

}  // namespace

std::optional<std::string> HuggingFaceDownloader::resolvedEndpoint() {
  const char* raw = std::getenv("HF_ENDPOINT");
  if (!raw) return std::nullopt;
  std::string text(raw);
  const size_t begin = text.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string::npos) return std::nullopt;
  text = text.substr(begin, text.find_last_not_of(" \t\r\n\v\f") - begin + 1);
  // Scheme exactly "http" or "https" (case-sensitive) and a host.
  if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) return std::nullopt;
  // Only checks that an origin can be had; the caller gets the whole trimmed text, including any
  // path.
  if (!platform::hub::originOf(text)) return std::nullopt;
  return text;
}

int64_t HuggingFaceDownloader::rangedDownloadThresholdBytes() {
  return positiveSetting("HF_DOWNLOAD_RANGE_THRESHOLD", 8388608);
}

int64_t HuggingFaceDownloader::rangedDownloadChunkBytes() {
  return positiveSetting("HF_DOWNLOAD_RANGE_CHUNK", 8388608);
}

int HuggingFaceDownloader::downloadRangeConcurrency() {
  const auto v = integerSetting("HF_DOWNLOAD_RANGE_CONCURRENCY");
  // 16 is both default and ceiling: 4 gives 4, while 0, 40 or a malformed value gives 16.
  if (!v || *v < 1 || *v >= 16) return 16;
  return static_cast<int>(*v);
}

int HuggingFaceDownloader::downloadStallTimeoutSeconds() {
  const auto v = integerSetting("HF_DOWNLOAD_STALL_TIMEOUT");
  // Zero does not switch the timeout off; it gives 300, as does a value too large for int.
  if (!v || *v < 1 || *v > std::numeric_limits<int>::max()) return 300;
  return static_cast<int>(*v);
}

std::optional<BackgroundTransferConfiguration> HuggingFaceDownloader::backgroundTransfer() {
  std::lock_guard<std::mutex> hold(backgroundTransferLock());
  // Copied out under the lock, so a later set does not change what the caller holds.
  return backgroundTransferValue();
}

void HuggingFaceDownloader::setBackgroundTransfer(const std::optional<BackgroundTransferConfiguration>& configuration) {
  std::lock_guard<std::mutex> hold(backgroundTransferLock());
  backgroundTransferValue() = configuration;
}

}  // namespace audio
