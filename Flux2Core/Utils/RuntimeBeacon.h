#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace flux2 {

// Lets an outside observer see that a FLUX.2 task runs in this process and how far it got: while
// a task runs, one small JSON manifest in a well-known folder describes it. Off unless switched
// on (isEnabled, or FLUX2_RUNTIME_BEACON=1). No failure ever reaches the caller.
class RuntimeBeacon {
 public:
  static constexpr int schemaVersion = 1;

  struct Manifest {
    int version = schemaVersion;
    int32_t pid = 0;
    std::string runtime = "Veltrane";
    std::string displayName = "FLUX.2";
    std::string task;
    std::optional<std::string> model;
    std::optional<std::string> phase;
    std::optional<int64_t> step;
    std::optional<int64_t> totalSteps;
    int64_t startedAt = 0;  // seconds since the epoch
    int64_t updatedAt = 0;

    // Compact, keys sorted, absent optionals left out, dates as 2025-01-31T09:05:07Z.
    std::string encoded() const;
  };

  // One running task; its manifest file exists while it is open.
  class Session {
   public:
    Session(std::filesystem::path fileURL, Manifest manifest);
    ~Session();  // ends the session
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void update(const std::string& phase, std::optional<int64_t> step = std::nullopt,
                std::optional<int64_t> totalSteps = std::nullopt);
    void end();

    const std::filesystem::path& fileURL() const { return fileURL_; }
    Manifest manifest() const;

   private:
    void writeLocked();

    std::filesystem::path fileURL_;
    mutable std::mutex lock_;
    Manifest manifest_;
    bool ended_ = false;
  };

  static bool isEnabled();
  static void setEnabled(bool enabled);
  // The user's data folder ($XDG_DATA_HOME, else ~/.local/share) + "ai-runtime-beacons",
  // unless an override is set.
  static std::filesystem::path directory();
  static void setDirectoryOverride(std::optional<std::filesystem::path> directory);

  // Nothing when the beacon is off; otherwise a session whose first manifest is written.
  static std::shared_ptr<Session> begin(const std::string& task,
                                        const std::optional<std::string>& model = std::nullopt);

  // Removes manifests that this beacon wrote for processes that no longer exist.
  static void sweepStale(const std::filesystem::path& folder);
  // "<pid>-<8 upper-case hex>.json"
  static bool isManifestName(const std::string& name);
  static std::string iso8601(int64_t secondsSinceEpoch);
};

}  // namespace flux2
