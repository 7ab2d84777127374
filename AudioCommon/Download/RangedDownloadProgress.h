#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace audio {

// Turns the completed and in-flight bytes of one ranged file into progress reports over a whole
// download, at most one per decimal megabyte of change (and every change once the total is
// reached). Its operations run one at a time and the callback is called under its lock, so
// reports for one file never overlap.
class RangedDownloadProgress {
 public:
  using Handler = std::function<void(double fraction, int64_t completed, int64_t total, const std::string& file)>;

  RangedDownloadProgress(int64_t completedBeforeFile, int64_t totalBytes, std::string fileName, Handler handler);

  void addCompletedBytes(int64_t bytes);
  // Counts a slot's bytes once, however often it is reported.
  void addCompletedBytes(int64_t bytes, int64_t slot);
  // In-flight bytes of a slot never go down and never pass its expected length.
  void updateInFlightBytes(int64_t bytes, int64_t slot, int64_t expectedBytes);

 private:
  void report();

  std::mutex lock_;
  const int64_t completedBeforeFile_;
  const int64_t totalBytes_;
  const std::string fileName_;
  const Handler handler_;
  int64_t fileCompletedBytes_ = 0;
  std::map<int64_t, int64_t> inFlightBytesBySlot_;
  std::set<int64_t> completedSlots_;
  int64_t lastReportedMegabytes_ = -1;
};

}  // namespace audio
