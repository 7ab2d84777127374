/*
 * Checks the value types that a session stores and exports: categories and phases, events, memory
 * timeline entries, system memory snapshots, configuration presets and report text. The records
 * follow one JSON rule: an optional field is left out when unset, and reading refuses the whole
 * record when a required field is missing. The text forms of the enums are matched exactly, since
 * they are what saved files contain.
 */
#include <gtest/gtest.h>

#include "MLXProfiler/ProfilingConfig.h"
#include "MLXProfiler/ProfilingRecords.h"
#include "MLXProfiler/ReportFormatting.h"

namespace mlxprofiler {
namespace {

using C = ProfilingCategory;

// Changing a raw value would make saved records unreadable, and changing a lane would move events
// to another track.
TEST(ProfilingRecordsTest, CategoriesKeepTheirRawValuesLanesAndOrder) {
  EXPECT_EQ(profilingCategory("model_load"), C::modelLoad);
  EXPECT_FALSE(profilingCategory("Model_Load"));
  EXPECT_FALSE(profilingCategory(""));
  // Relies on the enumerators being contiguous with custom as the last; a category added after
  // custom would not be visited.
  for (int i = 0; i <= int(C::custom); ++i) {
    const auto c = static_cast<C>(i);
    EXPECT_EQ(profilingCategory(rawValue(c)), c);
  }
  EXPECT_EQ(threadId(C::denoisingStep), 2);
  EXPECT_EQ(threadId(C::visionEncode), 5);
  // Lane 5 is called "Vision" for this category, while the trace exporter names the same track
  // "Audio".
  EXPECT_EQ(threadName(C::visionEncode), "Vision");
  EXPECT_EQ(sortOrder(C::modelUnload), 22);
  EXPECT_EQ(rawValue(ProfilingPhase::instant), "i");
  EXPECT_EQ(profilingPhase("M"), ProfilingPhase::metadata);
  EXPECT_FALSE(profilingPhase("b"));
}

// Required keys, unset options, null, unknown names and wrong types are each tried on one event.
TEST(ProfilingRecordsTest, EventsWriteOnlyTheFieldsTheyHave) {
  // make() takes the lane from the category, here 9 for custom.
  const auto begin = ProfilingEvent::make("Load", C::custom, ProfilingPhase::begin, 5);
  EXPECT_EQ(begin.threadId, 9);
  EXPECT_EQ(
      begin.toJson(),
      (nlohmann::json{{"name", "Load"}, {"category", "custom"}, {"phase", "B"}, {"timestampUs", 5}, {"threadId", 9}}));
  auto step = ProfilingEvent::make("Step 1/2", C::denoisingStep, ProfilingPhase::complete, 10, 20);
  step.mlxActiveBytes = 1;
  step.stepIndex = 1;
  EXPECT_EQ(ProfilingEvent::fromJson(step.toJson()), step);
  auto json = step.toJson();
  // Null counts as absent, so the event is still read, just without a step index.
  json["stepIndex"] = nullptr;
  EXPECT_FALSE(ProfilingEvent::fromJson(json)->stepIndex);
  for (const char* key : {"name", "category", "phase", "timestampUs", "threadId"}) {
    auto broken = step.toJson();
    broken.erase(key);
    EXPECT_FALSE(ProfilingEvent::fromJson(broken)) << key;
  }
  json = step.toJson();
  json["category"] = "Custom";
  EXPECT_FALSE(ProfilingEvent::fromJson(json));
  json = step.toJson();
  // A value of the wrong type is not treated like null: the text "20" makes the whole event
  // unreadable.
  json["durationUs"] = "20";
  EXPECT_FALSE(ProfilingEvent::fromJson(json));
}

// A snapshot's plain figures are copied even when 0, while its optional ones, such as swap, stay
// unset in the entry.
TEST(ProfilingRecordsTest, TimelineEntriesTakeTheSystemFiguresTheSnapshotHas) {
  SystemMemorySnapshot system;
  system.anonymousBytes = 524288;
  system.memoryStatusLevel = 40;
  const auto entry = MemoryTimelineEntry::make(1, "sample", 1, 2, 3, 4, 5, 6, system);
  EXPECT_EQ(entry.systemAnonymousMB, 0.5);
  EXPECT_EQ(entry.systemSpeculativeMB, 0.0);
  EXPECT_FALSE(entry.systemSwapUsedMB);
  EXPECT_EQ(entry.systemMemoryStatusLevel, 40);
  EXPECT_EQ(MemoryTimelineEntry::fromJson(entry.toJson()), entry);
  const auto bare = MemoryTimelineEntry::make(1, "x", 1, 2, 3, 4, 5, 6, std::nullopt);
  // The time, the context and six figures; without a snapshot no system key is written.
  EXPECT_EQ(bare.toJson().size(), 8u);
  auto broken = bare.toJson();
  broken.erase("cpuTimeSeconds");
  EXPECT_FALSE(MemoryTimelineEntry::fromJson(broken));
}

// Derived figures, in kB: file-backed is active plus inactive, 10 + 20 = 30; wired is 1 + 2 + 3 +
// 4 = 10 from the unevictable, slab, kernel stack and page table lines; the level is available
// over total, 250 / 1000 = 25 %.
TEST(SystemMemorySnapshotTest, ReadsMeminfoAndRoundTripsItsJsonForm) {
  const auto s = SystemMemorySnapshot::fromMeminfo(
      "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\nAnonPages:       300 kB\n"
      "Active(file):     10 kB\nInactive(file):   20 kB\nUnevictable:       1 kB\nSUnreclaim:        2 kB\n"
      "KernelStack:       3 kB\nPageTables:        4 kB\nSwapTotal:       512 kB\nSwapFree:        512 kB\n"
      "Zswap:             0 kB\nZswapped:          0 kB\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->anonymousBytes, 300 * 1024);
  EXPECT_EQ(s->fileBackedBytes, 30 * 1024);
  EXPECT_EQ(s->wiredBytes, 10 * 1024);
  EXPECT_EQ(s->freeBytes, 100 * 1024);
  EXPECT_EQ(s->swapUsedBytes, 0);  // swap configured, nothing swapped out
  EXPECT_EQ(s->swapTotalBytes, 512 * 1024);
  EXPECT_EQ(s->memoryStatusLevel, 25);
  // With nothing compressed there is no ratio, which also avoids dividing by zero.
  EXPECT_FALSE(s->compressionRatio());
  EXPECT_EQ(s->toJson()["swapUsedBytes"], 0);
  EXPECT_EQ(SystemMemorySnapshot::fromJson(s->toJson()), s);
  // Text without the main lines, such as MemTotal, gives no snapshot instead of one full of zeros.
  EXPECT_FALSE(SystemMemorySnapshot::fromMeminfo("MemFree: 1 kB\n"));

  // No swap known is different from swap unused: here the fields stay unset, above they were 0.
  SystemMemorySnapshot noSwap;
  noSwap.wiredBytes = 1048576;
  EXPECT_EQ(noSwap.wiredMB(), 1.0);
  EXPECT_FALSE(noSwap.swapUsedMB());
  EXPECT_FALSE(noSwap.toJson().contains("swapUsedBytes"));
  EXPECT_FALSE(noSwap.toJson().contains("swapTotalBytes"));
  auto withoutLevel = noSwap.toJson();
  EXPECT_FALSE(SystemMemorySnapshot::fromJson(withoutLevel)->memoryStatusLevel);
  // Required although its value is 0.
  withoutLevel.erase("freeBytes");
  EXPECT_FALSE(SystemMemorySnapshot::fromJson(withoutLevel));
}

// Each variant has its one intended difference set back and is then compared as a whole with
// singleRun(), so an accidental second difference fails the test.
TEST(ProfilingConfigTest, PresetsDifferOnlyWhereTheyShould) {
  const auto single = ProfilingConfig::singleRun();
  EXPECT_TRUE(single.trackMemory && single.enableSampling && single.preventIdleSleep);
  EXPECT_EQ(single.samplingIntervalMs, 16);
  EXPECT_EQ(single.stallThresholdSeconds, 5.0);
  auto detailed = ProfilingConfig::detailed();
  EXPECT_TRUE(detailed.trackPerStepMemory);
  detailed.trackPerStepMemory = false;
  EXPECT_EQ(detailed, single);
  auto fine = ProfilingConfig::fineGrained();
  EXPECT_EQ(fine.gpuBackend, GPUUtilizationBackend::ioReportResidency);
  fine.gpuBackend = GPUUtilizationBackend::deviceUtilization;
  EXPECT_EQ(fine, single);
  // The two arguments do not show up in the configuration.
  EXPECT_EQ(ProfilingConfig::benchmark(3, 1), ProfilingConfig::benchmark(10, 0));
  EXPECT_FALSE(ProfilingConfig::benchmark(3, 1).exportChromeTrace);
  // Changing a copy must not alter what the preset returns next time.
  auto copy = ProfilingConfig::singleRun();
  copy.samplingIntervalMs = 1;
  EXPECT_EQ(ProfilingConfig::singleRun().samplingIntervalMs, 16);
}

// Below one second the unit is milliseconds, below 60 seconds, then minutes. The unit is chosen
// before rounding, so 59.999 prints as 60.00s and not as 1m 00.0s.
TEST(ReportFormattingTest, DurationsAndTimestamps) {
  const std::pair<double, const char*> durations[] = {
      {0.25, "  250.0ms"}, {12.5, "  12.50s "}, {75, "1m 15.0s"}, {59.999, "  60.00s "}, {125.5, "2m 05.5s"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(formatDuration(seconds), text) << seconds;
  EXPECT_EQ(formatTimestamp(61500000), "01:01.500");
  EXPECT_EQ(formatTimestamp(0), "00:00.000");
  EXPECT_EQ(report::padded("abc", 5), "abc  ");
  EXPECT_EQ(report::padded("abcdef", 3), "abc");
  // Width is counted in characters, not bytes: two blocks of three bytes each still leave room for
  // one space.
  EXPECT_EQ(report::padded("\u2588\u2588", 3), "\u2588\u2588 ");
  // A character outside the basic plane counts two units and is never split.
  EXPECT_EQ(report::padded("a\U0001F4CA", 2), "a ");
}

}  // namespace
}  // namespace mlxprofiler
