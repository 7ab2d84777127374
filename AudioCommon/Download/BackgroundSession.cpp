/*
 * Runs download tasks on a bounded pool of detached worker threads and reports to a delegate from
 * one event thread at a time. resume or cancel puts a task in ready_, a worker takes it through
 * run, and run posts closures to events_, which deliver executes in order. One session mutex
 * guards the queues and counters; it is released around downloads and delegate calls, so a
 * delegate can call back into the session. The threads hold a bare pointer to the session, which
 * must therefore outlive them.
 */
#include "AudioCommon/Download/BackgroundSession.h"

#include <chrono>
#include <random>
#include <thread>

#include "Platform/Hub/HubError.h"

namespace fs = std::filesystem;

namespace audio {
namespace {

int64_t fileSizeOrZero(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

}  // namespace

std::optional<std::string> BackgroundSession::Task::description() const {
  std::lock_guard<std::mutex> hold(lock_);
  return description_;
}

void BackgroundSession::Task::setDescription(std::string description) {
  std::lock_guard<std::mutex> hold(lock_);
  description_ = std::move(description);
}

// At least one connection is kept, since with none no worker would ever start.
BackgroundSession::BackgroundSession(Delegate& delegate, int maxConnections)
    : delegate_(delegate), maxConnections_(std::max(maxConnections, 1)) {}

std::shared_ptr<BackgroundSession::Task> BackgroundSession::downloadTask(platform::hub::HttpClient client,
                                                                         std::string url,
                                                                         platform::hub::HttpClient::Request request,
                                                                         fs::path temporaryFolder) {
  // The fields are filled in without the session lock because no other thread can see the task
  // until it is in tasks_.
  auto task = std::make_shared<Task>();
  task->client_ = std::move(client);
  task->url_ = std::move(url);
  task->request_ = std::move(request);
  task->temporaryFolder_ = std::move(temporaryFolder);
  std::lock_guard<std::mutex> hold(lock_);
  task->identifier_ = nextIdentifier_++;
  tasks_.push_back(task);
  return task;
}

void BackgroundSession::resume(const std::shared_ptr<Task>& task) {
  std::lock_guard<std::mutex> hold(lock_);
  // Only a suspended task is queued, so a second resume does nothing and a cancelled task is not
  // revived.
  if (task->state_ != TaskState::suspended) return;
  task->state_ = TaskState::running;
  // Re-arms didFinishEvents, which deliver sends once and then holds back until new work is
  // resumed.
  finishedReported_ = false;
  ready_.push_back(task);
  // active_ counts a task from here until its completion event runs, so waiting in ready_ counts
  // too.
  ++active_;
  if (idleWorkers_ > 0) {
    queued_.notify_one();
  } else if (workers_ < maxConnections_) {
    ++workers_;
    // Workers live as long as the process, like the session.
    std::thread([this] { work(); }).detach();
  }
}

void BackgroundSession::cancel(const std::shared_ptr<Task>& task) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto state = task->state_.load();
  if (state == TaskState::completed || state == TaskState::canceling) return;
  // A running download sees this token through shouldAbort, and run then reports the end of the
  // task as usual.
  task->cancelled_.cancel();
  task->state_ = TaskState::canceling;
  // A suspended task was never queued, so it is queued now just to reach didComplete. Raising
  // active_ balances the decrement in its completion event.
  if (state == TaskState::suspended) {
    ++active_;
    ready_.push_back(task);  // a worker reports the cancellation in order
    if (idleWorkers_ > 0)
      queued_.notify_one();
    else if (workers_ < maxConnections_) {
      ++workers_;
      std::thread([this] { work(); }).detach();
    }
  }
}

std::vector<std::shared_ptr<BackgroundSession::Task>> BackgroundSession::allTasks() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::shared_ptr<Task>> live;
  // Finished tasks stay in tasks_ and are filtered out here; tasks still being cancelled count as
  // live.
  for (const auto& t : tasks_)
    if (t->state_ != TaskState::completed) live.push_back(t);
  return live;
}

bool BackgroundSession::idle() const {
  std::lock_guard<std::mutex> hold(lock_);
  // delivering_ covers the event that has already left events_ but is still executing.
  return active_ == 0 && events_.empty() && !delivering_;
}

void BackgroundSession::work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    ++idleWorkers_;
    // The condition is tested before sleeping, so a task queued while this worker was starting or
    // busy is taken without a notification.
    queued_.wait(hold, [&] { return !ready_.empty(); });
    --idleWorkers_;
    auto task = ready_.front();
    ready_.pop_front();
    hold.unlock();
    run(task);
    hold.lock();
  }
}

void BackgroundSession::run(const std::shared_ptr<Task>& task) {
  std::random_device random;
  // The identifier separates the tasks of this session, and the random number makes a clash with
  // files left by another process unlikely.
  const fs::path temporary =
      task->temporaryFolder_ / (".background-" + std::to_string(task->identifier_) + "-" + std::to_string(random()));
  std::exception_ptr error;
  std::optional<platform::hub::HttpResponse> response;
  // A task cancelled before its turn skips the network and goes straight to its completion event.
  if (task->cancelled_.isCancelled()) {
    error = std::make_exception_ptr(AudioModelError::cancelled());
  } else {
    auto request = task->request_;
    request.fileForAnyStatus = true;
    request.shouldAbort = [task] { return task->cancelled_.isCancelled(); };
    // The declared length bounds the body: a longer one is stopped, not written out.
    if (task->countOfBytesClientExpectsToReceive >= 0) request.maxBodyBytes = task->countOfBytesClientExpectsToReceive;
    // Backdating by one second lets the first progress call report at once; later reports are at
    // least 100 ms apart.
    auto lastReport = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const auto progress = [&](int64_t received, int64_t) {
      const auto now = std::chrono::steady_clock::now();
      if (now - lastReport < std::chrono::milliseconds(100)) return;
      lastReport = now;
      post([this, task, received] { delegate_.didWriteData(*task, received); });
    };
    try {
      response = task->client_.download(task->url_, temporary, progress, request);
      if (response->oversized)
        throw platform::hub::HubError(platform::hub::HubError::Kind::invalidResponse,
                                      "The answer to " + task->url_ + " is longer than the " +
                                          std::to_string(request.maxBodyBytes) + " bytes expected");
    } catch (const platform::hub::HubError&) {
      // Once the token is set, a HubError is reported as a cancellation; otherwise the original
      // exception is kept.
      error = task->cancelled_.isCancelled() ? std::make_exception_ptr(AudioModelError::cancelled())
                                             : std::current_exception();
    } catch (...) {
      error = std::current_exception();
    }
  }
  // Posted as one event, so landing and completion follow the progress already queued. The final
  // size is reported first because the throttle may have dropped the last update.
  post([this, task, temporary, response, error] {
    if (response && !error) {
      delegate_.didWriteData(*task, fileSizeOrZero(temporary));
      delegate_.didFinishDownloading(*task, temporary, *response);
      std::error_code ec;
      fs::remove(temporary, ec);
    }
    {
      // The task is marked completed before didComplete, so allTasks no longer lists it during
      // that call. The lock is released first because the delegate may use the session.
      std::lock_guard<std::mutex> hold(lock_);
      task->state_ = TaskState::completed;
      --active_;
    }
    delegate_.didComplete(*task, error);
  });
}

void BackgroundSession::post(std::function<void()> event) {
  std::unique_lock<std::mutex> hold(lock_);
  events_.push_back(std::move(event));
  // An event thread already running will reach the new event. Setting delivering_ under the lock
  // keeps two threads from delivering at once, which would break the order.
  if (delivering_) return;
  delivering_ = true;
  hold.unlock();
  std::thread([this] { deliver(); }).detach();
}

void BackgroundSession::deliver() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (events_.empty()) {
      if (active_ == 0 && !finishedReported_) {
        // Set before unlocking so the notice goes out once. The loop then looks again, because the
        // delegate may have resumed more tasks meanwhile.
        finishedReported_ = true;
        hold.unlock();
        delegate_.didFinishEvents();
        hold.lock();
        continue;
      }
      // Cleared under the lock that post takes, so an event is either seen by this thread or
      // starts a new one.
      delivering_ = false;
      return;
    }
    auto event = std::move(events_.front());
    events_.pop_front();
    hold.unlock();
    event();
    hold.lock();
  }
}

}  // namespace audio
