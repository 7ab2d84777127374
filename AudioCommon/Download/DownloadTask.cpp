/*
 * Cancellation scopes form chains through their parents, and a thread-local slot holds the scope
 * of the running thread. Work finds its scope with current() and polls it with check() or
 * sleepFor(), which look up the whole chain, so a cancelled scope stops those below it and none
 * above.
 */
#include "AudioCommon/Download/DownloadTask.h"

#include <algorithm>
#include <thread>

#include "AudioCommon/AudioModelError.h"

namespace audio {
namespace {

thread_local std::shared_ptr<DownloadTask> boundTask;

}  // namespace

std::shared_ptr<DownloadTask> DownloadTask::make(const platform::serving::CancellationToken* token,
                                                 std::shared_ptr<const DownloadTask> parent,
                                                 std::function<void()> onActivity) {
  return std::make_shared<DownloadTask>(token, std::move(parent), std::move(onActivity));
}

void DownloadTask::noteActivity() const {
  for (const DownloadTask* t = this; t; t = t->parent_.get())
    if (t->onActivity_) t->onActivity_();
}

std::shared_ptr<DownloadTask> DownloadTask::child() { return make(nullptr, current()); }

// A thread with nothing bound gets a fresh root scope and keeps it. A new thread starts with an
// empty slot, so a helper must bind a child scope to be stopped with its starter.
std::shared_ptr<DownloadTask> DownloadTask::current() {
  if (!boundTask) boundTask = make();
  return boundTask;
}

bool DownloadTask::isCancelled() const noexcept {
  for (const DownloadTask* t = this; t; t = t->parent_.get()) {
    if (t->cancelled_.isCancelled()) return true;
    if (t->token_ && t->token_->isCancelled()) return true;
  }
  return false;
}

void DownloadTask::check() const {
  if (isCancelled()) throw AudioModelError::cancelled();
}

bool DownloadTask::sleepFor(std::chrono::milliseconds duration) const {
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (isCancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    // Naps of at most 20 ms bound how late a cancellation is noticed: 50 ms is slept as about 20,
    // 20 and 10.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
  }
}

// The destructor puts the earlier scope back, so nested binds must end in reverse order, on the
// thread that made them.
DownloadTask::Bind::Bind(std::shared_ptr<DownloadTask> task) : previous_(std::move(boundTask)) {
  boundTask = std::move(task);
}

DownloadTask::Bind::~Bind() { boundTask = std::move(previous_); }

bool isCancellation(const std::exception_ptr& error) {
  // Rethrowing is how the stored type is read; the pointer must not be null.
  try {
    std::rethrow_exception(error);
  } catch (const AudioModelError& e) {
    return e.kind() == AudioModelError::Case::cancelled;
  } catch (const platform::serving::Cancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string describeError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace audio
