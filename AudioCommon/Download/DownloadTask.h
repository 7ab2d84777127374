#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Serving/CancellationToken.h"

namespace audio {

// The cancellation of a running download. Downloads run on the calling thread; the scope bound to
// that thread (see Bind) tells every step whether to stop, and the helper threads a download
// starts (range requests, the stall watchdog) carry child scopes of it. A child is cancelled with
// its parent, never the other way round.
//
// A caller that wants to stop a download binds a scope (or a token of its own) before calling:
//   auto task = audio::DownloadTask::make(&myToken);
//   audio::DownloadTask::Bind bound(task);
//   HuggingFaceDownloader::downloadWeights(...);   // throws AudioModelError::cancelled() once cancelled
class DownloadTask {
 public:
  // `onActivity` hears of every sign of life below this scope (bytes arriving, a wait that goes
  // on); it may be called from any thread the download uses.
  static std::shared_ptr<DownloadTask> make(const platform::serving::CancellationToken* token = nullptr,
                                            std::shared_ptr<const DownloadTask> parent = nullptr,
                                            std::function<void()> onActivity = {});
  // A child of the thread's current scope.
  static std::shared_ptr<DownloadTask> child();
  // The scope bound to this thread; a scope that is never cancelled when none is bound.
  static std::shared_ptr<DownloadTask> current();

  void cancel() noexcept { cancelled_.cancel(); }
  bool isCancelled() const noexcept;
  // Throws AudioModelError::cancelled() when cancelled.
  void check() const;
  // Sleeps, waking early on cancellation; false when cancelled.
  bool sleepFor(std::chrono::milliseconds duration) const;
  // Tells this scope and those above it that the download is alive (the stall watchdog counts
  // bytes as they arrive, not only whole files).
  void noteActivity() const;

  // Binds a scope to the current thread for the lifetime of this object.
  class Bind {
   public:
    explicit Bind(std::shared_ptr<DownloadTask> task);
    ~Bind();
    Bind(const Bind&) = delete;
    Bind& operator=(const Bind&) = delete;

   private:
    std::shared_ptr<DownloadTask> previous_;
  };

  DownloadTask(const platform::serving::CancellationToken* token, std::shared_ptr<const DownloadTask> parent,
               std::function<void()> onActivity = {})
      : token_(token), parent_(std::move(parent)), onActivity_(std::move(onActivity)) {}

 private:
  platform::serving::CancellationToken cancelled_;
  const platform::serving::CancellationToken* token_;
  std::shared_ptr<const DownloadTask> parent_;
  const std::function<void()> onActivity_;
};

// Whether an error is a cancellation (ours, the serving token's, or a transfer stopped because
// its task was cancelled).
bool isCancellation(const std::exception_ptr& error);
// The error's message, for logs and wrapped errors.
std::string describeError(const std::exception_ptr& error);

}  // namespace audio
