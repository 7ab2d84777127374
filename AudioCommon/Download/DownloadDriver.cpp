// The download driver: attempts with retries after fixed delays, the stall watchdog, and the
// error an entry point finally reports.
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "AudioCommon/AudioLog.h"
#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/Download/BackgroundTransferCoordinator.h"
#include "AudioCommon/Download/DownloadError.h"
#include "AudioCommon/Download/DownloadTask.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "Platform/Hub/HubError.h"

namespace audio {

// Rethrows the error to sort it by type, so it must not be null. For a hub error only transport
// failures with one of the listed curl codes count; performDownload uses the answer to choose the
// error it reports.
bool HuggingFaceDownloader::isLikelyNetworkFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AudioModelError& e) {
    return e.isNetworkFailure();
  } catch (const platform::hub::HubError& e) {
    if (e.kind() != platform::hub::HubError::Kind::transport) return false;
    switch (e.transportCode()) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
      case CURLE_SSL_CONNECT_ERROR:
        return true;
      // Other curl failures, such as a rejected certificate, are not taken for a lost network.
      default:
        return false;
    }
  } catch (...) {
    return false;
  }
}

// Runs the operation once plus once more per delay: delays of 1 and 5 seconds allow three
// attempts. It returns at the first success and otherwise rethrows the last attempt's error.
void HuggingFaceDownloader::retryLoop(const std::string& modelId,
                                      const std::optional<std::vector<int64_t>>& retryDelaysSeconds,
                                      const DownloadOptions& downloadOptions, const std::function<void()>& operation) {
  const auto delays = downloadOptions.delaysInForce(retryDelaysSeconds);
  const auto maxAttempts = static_cast<int64_t>(delays.size()) + 1;
  const auto task = DownloadTask::current();
  for (int64_t attempt = 1;; ++attempt) {
    task->check();
    std::exception_ptr error;
    try {
      operation();
      return;
    } catch (...) {
      error = std::current_exception();
    }
    // Checked before the error is looked at, so a cancelled task ends as cancelled even if the
    // operation failed with something else.
    task->check();
    if (isCancellation(error)) std::rethrow_exception(error);
    std::optional<int64_t> delay;
    // Attempt 1 waits delays[0]. With two delays, attempt 3 finds none left, and its error is
    // rethrown below.
    if (attempt <= static_cast<int64_t>(delays.size())) delay = delays[static_cast<size_t>(attempt - 1)];
    const std::string head = AudioLog::privateValue(modelId) + ": attempt " + std::to_string(attempt) + "/" +
                             std::to_string(maxAttempts) + " failed: " + AudioLog::privateValue(describeError(error));
    AudioLog::download.notice(head + (delay ? "; retrying in " + std::to_string(*delay) + "s" : "; no retries remain"));
    // Also called for the final failure, then with an empty delay.
    if (downloadOptions.onRetry) downloadOptions.onRetry({modelId, attempt, maxAttempts, error, delay});
    task->check();
    if (!delay) std::rethrow_exception(error);
    // A delay of 0 retries at once. A sleep that reports false is treated as a cancellation.
    if (*delay > 0 && !task->sleepFor(std::chrono::seconds(*delay))) throw AudioModelError::cancelled();
  }
}

// Runs the operation on the calling thread while a second thread watches the clock. When nothing
// has touched the clock for the timeout, the watchdog cancels a child task rather than the
// caller's own, so the caller can still retry.
void HuggingFaceDownloader::withDownloadStallGuard(
    const std::string& modelId, int stallTimeoutSeconds,
    const std::function<void(const std::function<void(double)>& tick)>& operation) {
  const auto timeout = std::chrono::seconds(stallTimeoutSeconds);
  // Checks three times per timeout, but at least a second apart. A timeout of 30 seconds is
  // checked every 10, so a stall shows after roughly 30 to 40 seconds.
  const auto period = std::chrono::seconds(stallTimeoutSeconds < 3 ? 1 : stallTimeoutSeconds / 3);
  const auto parent = DownloadTask::current();

  // When the attempt last showed life: a progress report, or bytes arriving below it. Shared,
  // since a transfer thread may still hold the scope for a moment after the guard is left.
  struct ProgressClock {
    std::mutex lock;
    std::condition_variable wake;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    bool finished = false;
    void touch() {
      std::lock_guard<std::mutex> hold(lock);
      last = std::chrono::steady_clock::now();
    }
  };
  const auto clock = std::make_shared<ProgressClock>();
  // The callback holds the clock by shared pointer, so a late call from a transfer thread still
  // finds it alive.
  const auto child = DownloadTask::make(nullptr, parent, [clock] { clock->touch(); });
  bool stalled = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(clock->lock);
    while (!clock->finished) {
      // The wait releases the lock, so touch can move the clock meanwhile. It returns true only
      // once the operation has ended.
      if (clock->wake.wait_for(hold, period, [&] { return clock->finished; })) return;
      if (std::chrono::steady_clock::now() - clock->last >= timeout) {
        stalled = true;
        child->cancel();
        return;
      }
    }
  });
  // Caught rather than let through, because the watchdog must be joined first: destroying a thread
  // that is still joinable terminates the program.
  std::exception_ptr error;
  try {
    DownloadTask::Bind bound(child);
    operation([&](double) { clock->touch(); });
  } catch (...) {
    error = std::current_exception();
  }
  {
    // Set under the lock, so the watchdog cannot miss the wake-up between testing the flag and
    // going to sleep.
    std::lock_guard<std::mutex> hold(clock->lock);
    clock->finished = true;
  }
  clock->wake.notify_all();
  watchdog.join();
  // Success stands even if the watchdog fired at the last moment. Otherwise the caller's own
  // cancellation comes first, then the stall. The stall has to replace the operation's error,
  // which may be just the child's cancellation, and retryLoop does not retry those. Reading
  // stalled needs no lock after the join.
  if (!error) return;
  parent->check();
  if (stalled) throw DownloadError::stalled(modelId, stallTimeoutSeconds);
  std::rethrow_exception(error);
}

// Resolves the file list anew in each attempt and downloads it, then turns the last failure into
// the error the caller sees.
void HuggingFaceDownloader::performDownload(const std::string& modelId, const Path& directory,
                                            const std::optional<std::vector<int64_t>>& retryDelaysSeconds,
                                            const DownloadOptions& downloadOptions, const ByteProgress& progressHandler,
                                            const Resolve& resolve) {
  const auto delays = downloadOptions.delaysInForce(retryDelaysSeconds);
  const auto attempt = [&] {
    if (backgroundTransfer()) {
      // Background transfers run without the watchdog: their tasks outlive this attempt.
      downloadManifestFiles(resolve(), modelId, directory, progressHandler);
      return;
    }
    withDownloadStallGuard(modelId, downloadStallTimeoutSeconds(), [&](const std::function<void(double)>& tick) {
      const auto files = resolve();
      // Restarts the stall clock, so time spent resolving the list does not count against the
      // first file.
      tick(0);
      downloadManifestFiles(files, modelId, directory,
                            [&](double fraction, int64_t completed, int64_t total, const std::string& file) {
                              tick(fraction);
                              if (progressHandler) progressHandler(fraction, completed, total, file);
                            });
    });
  };
  // Cancellations pass unchanged. Other failures are sorted from the most specific to the most
  // general.
  try {
    withDownloadRetries(modelId, delays, downloadOptions, attempt);
  } catch (...) {
    const auto error = std::current_exception();
    DownloadTask::current()->check();
    if (isCancellation(error)) throw;
    try {
      std::rethrow_exception(error);
    } catch (const AudioModelError& e) {
      // Stalls, checksum mismatches and refused file names already say what happened and go out as
      // they are. A plain failedToDownload goes on, to be reported as a network failure or with
      // the attempts and target added.
      if (e.isDownloadFailure() && e.kind() != AudioModelError::Case::failedToDownload) throw;
    } catch (...) {
    }
    if (isLikelyNetworkFailure(error)) throw DownloadError::networkUnavailable(modelId, describeError(error));
    // One more than the delays, as in retryLoop, so an empty list reads "after 1 attempt".
    const size_t attempts = delays.size() + 1;
    throw DownloadError::failedToDownload(modelId + " after " + std::to_string(attempts) + " attempt" +
                                          (attempts == 1 ? "" : "s") + " (target: " + directory.string() +
                                          "): " + describeError(error));
  }
}

// Leaves the handler with the coordinator of this identifier, to run when its session has finished
// its events. If none is registered but the current configuration has the same identifier, the
// coordinator is created here first.
void HuggingFaceDownloader::handleBackgroundSessionEvents(const std::string& identifier,
                                                          std::function<void()> completionHandler) {
  if (auto registered = BackgroundTransferCoordinator::registered(identifier)) {
    registered->addSessionFinishedHandler(std::move(completionHandler));
    return;
  }
  if (const auto configuration = backgroundTransfer();
      configuration && configuration->sessionIdentifier == identifier) {
    BackgroundTransferCoordinator::coordinator(*configuration)->addSessionFinishedHandler(std::move(completionHandler));
    return;
  }
  // No coordinator here answers to this identifier, so the handler runs at once instead of waiting
  // for an event that would not come.
  if (completionHandler) completionHandler();
}

}  // namespace audio
