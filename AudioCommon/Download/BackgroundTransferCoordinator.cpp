// The background transfer coordinator: groups of tasks per destination and their waiters.
#include "AudioCommon/Download/BackgroundTransferCoordinator.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <random>

#include "AudioCommon/Download/ChunkedFileWriter.h"
#include "AudioCommon/Download/DownloadError.h"
#include "AudioCommon/Download/DownloadTask.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "AudioCommon/Download/RangedDownloadProgress.h"

namespace fs = std::filesystem;

namespace audio {

// A one-shot completion of a waiting caller.
struct BackgroundTransferCoordinator::Completion {
  std::mutex lock;
  std::condition_variable done;
  // Latches the first result. The waiter tests this flag under lock, so a resume that comes before
  // the wait is not lost.
  bool finished = false;
  std::exception_ptr error;

  // The first call wins: a cancellation and the end of a group may both arrive here, and the later
  // one changes nothing.
  void resume(const std::exception_ptr& e) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (finished) return;
      finished = true;
      error = e;
    }
    done.notify_all();
  }
};

namespace {

// A function-local static is built on first use, so the lock is ready even for callers that run
// during static initialization.
std::mutex& registryLock() {
  static std::mutex lock;
  return lock;
}
// Coordinators live as long as the process, so this map is never destroyed.
std::map<std::string, std::shared_ptr<BackgroundTransferCoordinator>>& registry() {
  static auto* map = new std::map<std::string, std::shared_ptr<BackgroundTransferCoordinator>>();
  return *map;
}

// Returns a random ID with its lowest bit forced on, so it is never 0: a draw of 6 becomes 7. The
// generator is shared, hence the lock.
uint64_t newWaiterID() {
  static std::mutex lock;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard<std::mutex> hold(lock);
  return random() | 1;
}

}  // namespace

// The session reports back to this object as its delegate. Its connection limit is the
// downloader's range concurrency, raised to 1 if lower.
BackgroundTransferCoordinator::BackgroundTransferCoordinator(const BackgroundTransferConfiguration& configuration)
    : configuration_(configuration),
      session_(
          std::make_unique<BackgroundSession>(*this, std::max(1, HuggingFaceDownloader::downloadRangeConcurrency()))) {}

// The first configuration for a session identifier wins: later calls with the same identifier get
// the existing coordinator, and their other settings are ignored. Holding the registry lock
// throughout keeps two callers from creating two sessions for one identifier.
std::shared_ptr<BackgroundTransferCoordinator> BackgroundTransferCoordinator::coordinator(
    const BackgroundTransferConfiguration& configuration) {
  std::lock_guard<std::mutex> hold(registryLock());
  auto& entry = registry()[configuration.sessionIdentifier];
  if (!entry) entry = std::make_shared<BackgroundTransferCoordinator>(configuration);
  return entry;
}

// Looks up without creating, and gives null when no coordinator has been made for the identifier.
std::shared_ptr<BackgroundTransferCoordinator> BackgroundTransferCoordinator::registered(
    const std::string& identifier) {
  std::lock_guard<std::mutex> hold(registryLock());
  const auto found = registry().find(identifier);
  return found == registry().end() ? nullptr : found->second;
}

void BackgroundTransferCoordinator::addSessionFinishedHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> hold(lock_);
  sessionFinishedHandlers_.push_back(std::move(handler));
}

// Reads the session's task descriptions rather than groups_, so tasks whose waiter has given up
// are still found and can be joined instead of started twice. Tasks being cancelled are left out,
// which lets their slots be requested again.
std::set<int64_t> BackgroundTransferCoordinator::slotsInFlight(const std::string& group) {
  std::set<int64_t> slots;
  for (const auto& task : session_->allTasks()) {
    const auto state = task->state();
    if (state != BackgroundSession::TaskState::running && state != BackgroundSession::TaskState::suspended) continue;
    const auto item = BackgroundTransferItem::decoded(task->description());
    if (item && item->destination == group) slots.insert(item->slot());
  }
  return slots;
}

// Starts tasks only for chunks that are neither in flight nor written, then waits in run until the
// whole set is done. The staging path serves as the group key.
void BackgroundTransferCoordinator::download(const std::vector<DownloadChunk>& chunks, const std::string& from,
                                             const std::string& label, const std::shared_ptr<ChunkedFileWriter>& writer,
                                             const fs::path& staging, const fs::path& sidecar, int64_t expectedSize,
                                             int64_t chunkCount,
                                             const std::shared_ptr<RangedDownloadProgress>& progress) {
  if (chunks.empty()) return;
  const std::string key = staging.string();
  // Taken before the completed set is read, so a chunk that finishes between the two is still in
  // this set and is not started again.
  const auto inFlight = slotsInFlight(key);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Stored before this call starts a task; finish drops both entries together with the group.
    writers_[key] = writer;
    progress_[key] = progress;
  }
  // Done before completed() is read, so a chunk this adds to the writer is not downloaded again.
  for (const auto& chunk : chunks) spliceHeldChunk(staging, chunk, *writer);
  const auto completed = writer->completed();
  std::vector<BackgroundTransferItem> items;
  std::set<int64_t> outstanding;
  for (const auto& chunk : chunks) {
    outstanding.insert(chunk.index);
    // With chunks 0 to 3, 1 in flight and 2 written, only 0 and 3 become new items. outstanding
    // still holds all four, and run drops the finished ones.
    if (inFlight.count(chunk.index) || completed.count(chunk.index)) continue;
    items.push_back({label, key, sidecar.string(), expectedSize, chunkCount, chunk.index, chunk.start, chunk.end});
  }
  run(key, label, outstanding, items, from, [writer] { return writer->completed(); });
}

// Treats the file as a group with the single slot 0, keyed by its destination. It counts as done
// when the size on disk equals the expected size; the content is not compared.
void BackgroundTransferCoordinator::download(const RepoFile& wholeFile, const std::string& from,
                                             const std::string& label, const fs::path& to) {
  const std::string key = to.string();
  const auto inFlight = slotsInFlight(key);
  std::vector<BackgroundTransferItem> items;
  if (!inFlight.count(0)) items.push_back({label, key, std::nullopt, wholeFile.size, 1, {}, {}, {}});
  const int64_t size = wholeFile.size;
  run(key, label, {0}, items, from, [to, size]() -> std::set<int64_t> {
    if (HuggingFaceDownloader::localFileSize(to) == size) return {0};
    return {};
  });
}

void BackgroundTransferCoordinator::run(const std::string& group, const std::string& label,
                                        const std::set<int64_t>& outstanding,
                                        const std::vector<BackgroundTransferItem>& starting, const std::string& from,
                                        const std::function<std::set<int64_t>()>& completedSlots) {
  // All descriptions are encoded before a group is registered or a task started, so a failure
  // leaves neither behind. The size check also guarantees that descriptions[i] belongs to
  // starting[i].
  std::vector<std::string> descriptions;
  for (const auto& item : starting) {
    try {
      descriptions.push_back(item.encoded());
    } catch (...) {
    }
  }
  if (descriptions.size() < starting.size())
    throw DownloadError::failedToDownload(label + ": could not describe a background transfer");

  const uint64_t waiterID = newWaiterID();
  const auto task = DownloadTask::current();
  task->check();
  auto completion = std::make_shared<Completion>();
  std::set<int64_t> remaining;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Asked again under lock_, which complete and finish also take, so slots that landed since the
    // caller looked are not waited for. With nothing left, the call returns without registering a
    // waiter.
    const auto done = completedSlots();
    for (const auto slot : outstanding)
      if (!done.count(slot)) remaining.insert(slot);
    if (remaining.empty()) return;
    const auto existing = groups_.find(group);
    if (existing != groups_.end()) {
      // A newer waiter for the same destination takes the group over.
      if (existing->second.continuation)
        existing->second.continuation->resume(std::make_exception_ptr(AudioModelError::cancelled()));
      existing->second.continuation = completion;
      existing->second.outstanding = remaining;
      // The new ID shuts out the replaced caller: if it is cancelled later, its finish call
      // carries the old ID and leaves this group alone.
      existing->second.waiterID = waiterID;
    } else {
      groups_[group] = Group{label, remaining, waiterID, completion};
    }
  }
  const auto client = HuggingFaceDownloader::hubClient();
  const fs::path temporaryFolder = fs::path(group).parent_path();
  for (size_t i = 0; i < starting.size(); ++i) {
    const auto& item = starting[i];
    // A slot that finished after the caller built its list needs no task.
    if (!remaining.count(item.slot())) continue;
    platform::hub::HttpClient::Request request;
    request.requestTimeoutSeconds = 60;
    if (configuration_.resourceTimeout > 0)
      request.transferTimeoutSeconds = static_cast<long>(std::ceil(configuration_.resourceTimeout));
    // Both ends of an HTTP byte range are inclusive, so bytes=0-99 asks for 100 bytes.
    if (item.ranged())
      request.headers.push_back("Range: bytes=" + std::to_string(*item.rangeStart) + "-" +
                                std::to_string(*item.rangeEnd));
    auto sessionTask = session_->downloadTask(client, from, request, temporaryFolder);
    // Description and expected length must be set before resume, since a worker may begin at once.
    // slotsInFlight and cancelTasks recognise the task by its description, and the session uses
    // the length as the limit for the body.
    sessionTask->setDescription(descriptions[i]);
    sessionTask->countOfBytesClientExpectsToReceive = item.expectedLength();
    session_->resume(sessionTask);
  }
  // Wait; a cancelled caller gives up its registration, while the tasks go on.
  std::unique_lock<std::mutex> hold(completion->lock);
  while (!completion->finished) {
    if (task->isCancelled()) {
      // The lock is released because finish may resume this same completion, which takes it again.
      // The direct resume afterwards covers a group that is already gone or has a new waiter,
      // where finish does nothing for this caller. If a result came first, it stands.
      hold.unlock();
      finish(group, waiterID, std::make_exception_ptr(AudioModelError::cancelled()));
      completion->resume(std::make_exception_ptr(AudioModelError::cancelled()));
      hold.lock();
      continue;
    }
    // The timeout bounds how long a cancellation goes unnoticed, as the loop polls for it about
    // every 50 ms.
    completion->done.wait_for(hold, std::chrono::milliseconds(50));
  }
  if (completion->error) std::rethrow_exception(completion->error);
}

// Takes the group out under lock_ and resumes its waiter after releasing it. Because the entry is
// erased first, a second call for the same group finds nothing and returns.
void BackgroundTransferCoordinator::finish(const std::string& group, std::optional<uint64_t> owner,
                                           const std::exception_ptr& error) {
  std::shared_ptr<Completion> waiter;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = groups_.find(group);
    if (found == groups_.end()) return;
    // Session events finish a group whoever waits; a cancelled waiter only its own registration.
    if (owner && *owner != found->second.waiterID) return;
    waiter = found->second.continuation;
    groups_.erase(found);
    writers_.erase(group);
    progress_.erase(group);
  }
  if (waiter) waiter->resume(error);
}

// Returns true when no slot of the group is left, which tells the caller that the group can be
// finished. With 0 and 3 outstanding, completing 0 gives false and then 3 gives true. An unknown
// group, such as one whose waiter has given up, gives false.
bool BackgroundTransferCoordinator::complete(int64_t slot, const std::string& group) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = groups_.find(group);
  if (found == groups_.end()) return false;
  found->second.outstanding.erase(slot);
  return found->second.outstanding.empty();
}

// Finds tasks by description, so those without a waiter are cancelled too. It only asks them to
// stop and leaves groups_ as it is.
void BackgroundTransferCoordinator::cancelTasks(const std::string& group) {
  for (const auto& task : session_->allTasks()) {
    const auto item = BackgroundTransferItem::decoded(task->description());
    if (item && item->destination == group) session_->cancel(task);
  }
}

}  // namespace audio
