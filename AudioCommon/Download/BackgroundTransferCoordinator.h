#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AudioCommon/Download/BackgroundSession.h"
#include "AudioCommon/Download/BackgroundTransferItem.h"
#include "AudioCommon/Download/DownloadChunk.h"
#include "AudioCommon/Download/DownloadOptions.h"
#include "AudioCommon/Download/RepoManifest.h"

namespace audio {

class ChunkedFileWriter;
class RangedDownloadProgress;

// Runs file transfers as tasks of a background session, one coordinator per session identifier
// for the life of the process. Callers wait for a destination as a group, which ends when its last
// piece lands, when one piece fails, or when the waiter is cancelled; the tasks then go on, and a
// chunk that lands with no writer waiting becomes a held chunk file beside the staging file, which
// a later ranged transfer of the same file splices in.
class BackgroundTransferCoordinator : public BackgroundSession::Delegate {
 public:
  // The coordinator of the configuration's identifier, created on first use with that
  // configuration (a later one with the same identifier changes nothing).
  static std::shared_ptr<BackgroundTransferCoordinator> coordinator(
      const BackgroundTransferConfiguration& configuration);
  static std::shared_ptr<BackgroundTransferCoordinator> registered(const std::string& identifier);

  const BackgroundTransferConfiguration& configuration() const { return configuration_; }
  BackgroundSession& session() { return *session_; }

  // Returns once every chunk is in the staging file.
  void download(const std::vector<DownloadChunk>& chunks, const std::string& from, const std::string& label,
                const std::shared_ptr<ChunkedFileWriter>& writer, const std::filesystem::path& staging,
                const std::filesystem::path& sidecar, int64_t expectedSize, int64_t chunkCount,
                const std::shared_ptr<RangedDownloadProgress>& progress);
  // Returns once `to` holds the file (of the listed size; its content is verified by the caller).
  void download(const RepoFile& wholeFile, const std::string& from, const std::string& label,
                const std::filesystem::path& to);
  void addSessionFinishedHandler(std::function<void()> handler);

  // Held chunks: the staging path plus ".held-<index>".
  static std::filesystem::path heldChunkPath(const std::filesystem::path& staging, int64_t chunkIndex);
  static bool spliceHeldChunk(const std::filesystem::path& staging, const DownloadChunk& chunk,
                              ChunkedFileWriter& writer);
  static void discardHeldChunks(const std::filesystem::path& staging, const std::vector<DownloadChunk>& chunks);

  // Session events.
  void didFinishDownloading(BackgroundSession::Task& task, const std::filesystem::path& temporaryFile,
                            const platform::hub::HttpResponse& response) override;
  void didWriteData(BackgroundSession::Task& task, int64_t totalBytesWritten) override;
  void didComplete(BackgroundSession::Task& task, const std::exception_ptr& error) override;
  void didFinishEvents() override;

  explicit BackgroundTransferCoordinator(const BackgroundTransferConfiguration& configuration);

 private:
  struct Completion;
  struct Group {
    std::string label;
    std::set<int64_t> outstanding;
    uint64_t waiterID = 0;
    std::shared_ptr<Completion> continuation;
  };

  std::set<int64_t> slotsInFlight(const std::string& group);
  void run(const std::string& group, const std::string& label, const std::set<int64_t>& outstanding,
           const std::vector<BackgroundTransferItem>& starting, const std::string& from,
           const std::function<std::set<int64_t>()>& completedSlots);
  void finish(const std::string& group, std::optional<uint64_t> owner, const std::exception_ptr& error);
  bool complete(int64_t slot, const std::string& group);
  void cancelTasks(const std::string& group);
  void accept(const std::filesystem::path& location, const BackgroundTransferItem& item,
              const platform::hub::HttpResponse& response);
  void holdForLaterSplice(const std::filesystem::path& location, const BackgroundTransferItem& item,
                          int64_t chunkIndex);
  void reportLanded(const BackgroundTransferItem& item);

  const BackgroundTransferConfiguration configuration_;
  std::mutex lock_;
  std::map<std::string, Group> groups_;
  std::map<std::string, std::shared_ptr<ChunkedFileWriter>> writers_;
  std::map<std::string, std::shared_ptr<RangedDownloadProgress>> progress_;
  std::vector<std::function<void()>> sessionFinishedHandlers_;
  std::unique_ptr<BackgroundSession> session_;
};

}  // namespace audio
