#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AudioCommon/AudioModelError.h"
#include "Platform/Hub/HttpClient.h"
#include "Platform/Serving/CancellationToken.h"

namespace audio {

// A background download session of this process: download tasks run on worker threads over
// libcurl, at most `maxConnections` at once; every task keeps a description string; the delegate
// hears of each task's data, landing and end one event at a time, in order, on the session's own
// event thread. Tasks live as long as the process; what they were doing survives it only in the
// files the delegate writes (staging files, sidecars, held chunks).
class BackgroundSession {
 public:
  enum class TaskState { suspended, running, canceling, completed };

  class Task {
   public:
    uint64_t identifier() const { return identifier_; }
    std::optional<std::string> description() const;
    void setDescription(std::string description);
    TaskState state() const { return state_.load(); }
    int64_t countOfBytesClientExpectsToReceive = -1;

   private:
    friend class BackgroundSession;
    uint64_t identifier_ = 0;
    mutable std::mutex lock_;
    std::optional<std::string> description_;
    std::atomic<TaskState> state_{TaskState::suspended};
    platform::serving::CancellationToken cancelled_;
    platform::hub::HttpClient client_;
    std::string url_;
    platform::hub::HttpClient::Request request_;
    std::filesystem::path temporaryFolder_;
  };

  struct Delegate {
    virtual ~Delegate() = default;
    // The body is in `temporaryFile`, which is removed when this returns.
    virtual void didFinishDownloading(Task& task, const std::filesystem::path& temporaryFile,
                                      const platform::hub::HttpResponse& response) = 0;
    virtual void didWriteData(Task& task, int64_t totalBytesWritten) = 0;
    // No error on success; AudioModelError::cancelled() after cancel().
    virtual void didComplete(Task& task, const std::exception_ptr& error) = 0;
    // Every event that was pending has been delivered and no task runs.
    virtual void didFinishEvents() = 0;
  };

  BackgroundSession(Delegate& delegate, int maxConnections);
  BackgroundSession(const BackgroundSession&) = delete;
  BackgroundSession& operator=(const BackgroundSession&) = delete;

  // A suspended task; the body lands in `temporaryFolder` (on the destination's file system).
  std::shared_ptr<Task> downloadTask(platform::hub::HttpClient client, std::string url,
                                     platform::hub::HttpClient::Request request, std::filesystem::path temporaryFolder);
  void resume(const std::shared_ptr<Task>& task);
  void cancel(const std::shared_ptr<Task>& task);
  std::vector<std::shared_ptr<Task>> allTasks() const;
  // No task runs and every event has been delivered.
  bool idle() const;

 private:
  void work();
  void run(const std::shared_ptr<Task>& task);
  void post(std::function<void()> event);
  void deliver();

  Delegate& delegate_;
  const int maxConnections_;
  mutable std::mutex lock_;
  std::condition_variable queued_;
  std::vector<std::shared_ptr<Task>> tasks_;
  std::deque<std::shared_ptr<Task>> ready_;
  int workers_ = 0;
  int idleWorkers_ = 0;
  int active_ = 0;
  uint64_t nextIdentifier_ = 1;
  std::deque<std::function<void()>> events_;
  bool delivering_ = false;
  bool finishedReported_ = true;
};

}  // namespace audio
