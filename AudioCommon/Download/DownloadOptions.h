#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace audio {

// One failed download attempt, as told to DownloadOptions::onRetry.
struct DownloadRetryEvent {
  std::string modelId;
  int64_t attempt;
  int64_t maxAttempts;
  std::exception_ptr error;
  std::optional<int64_t> retryInSeconds;
};

// How downloads retry: the waits between attempts (their count is the number of retries) and a
// callback told about every failed attempt that is not a cancellation.
struct DownloadOptions {
  std::optional<std::vector<int64_t>> retryDelaysSeconds;
  std::function<void(const DownloadRetryEvent&)> onRetry;

  // The delays in force: the entry point's own list, else these options' list, else the built-in
  // 5, 15, 30, 60. An empty list means one attempt.
  std::vector<int64_t> delaysInForce(const std::optional<std::vector<int64_t>>& explicitDelays) const {
    if (explicitDelays) return *explicitDelays;
    if (retryDelaysSeconds) return *retryDelaysSeconds;
    return {5, 15, 30, 60};
  }
};

// A system background download session's settings.
struct BackgroundTransferConfiguration {
  std::string sessionIdentifier;
  std::optional<std::string> sharedContainerIdentifier;
  bool isDiscretionary = false;
  bool allowsCellularAccess = false;
  double resourceTimeout = 0;
};

}  // namespace audio
