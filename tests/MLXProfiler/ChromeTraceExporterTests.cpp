/*
 * Checks the JSON trace that ChromeTraceExporter writes, down to the order and the fields of its
 * events. The tests build a session on a ScriptedMachine, whose clock and readings they set by
 * hand, record into it, export it and parse the text back. Samples are inserted directly, so
 * timestamps, loads and gaps are known numbers. Expectations go by position: names of the process
 * and its tracks first, then recorded events, sample counters, stalls, training values and the
 * session description. An event added or moved in the exporter therefore shifts the indices that
 * follow it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "MLXProfiler/ChromeTraceExporter.h"
#include "ScriptedSession.h"

namespace mlxprofiler {
namespace {

using nlohmann::json;
using testing::sample;
using testing::ScriptedMachine;
using testing::withoutSampler;
using C = ProfilingCategory;

// Parses an exported document and returns its event list. The size check allows no second
// top-level key; it is not fatal, but at() throws when "traceEvents" is missing, which fails the
// calling test.
json parsed(const std::string& document) {
  const auto doc = json::parse(document);
  EXPECT_EQ(doc.size(), 1u);
  return doc.at("traceEvents");
}

// Builds the metadata event that names one track. The default pid fits a single-session export; a
// comparison numbers its sessions from 1, so the second one needs pid 2.
json trackName(int tid, const char* name, int pid = 1) {
  return {{"name", "thread_name"}, {"ph", "M"}, {"pid", pid}, {"tid", tid}, {"args", {{"name", name}}}};
}

// With nothing recorded, 11 events remain: one process name, nine track names and the description.
// Track 9 is absent here because it is named only once a session holds training values.
TEST(ChromeTraceExporterTest, AnEmptySessionHasItsTracksAndItsDescription) {
  ScriptedMachine machine;
  auto session = machine.session(withoutSampler());
  // "device" is also a key the exporter fills in itself, and its own value wins below, while the
  // unknown key "run" passes through unchanged.
  session->metadata = {{"device", "set by the host"}, {"run", "7"}};
  const auto events = parsed(ChromeTraceExporter::exportSession(*session));
  // Fatal on purpose: the list is const, and operator[] on a const json array does not check its
  // bounds.
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(
      events[0],
      (json{{"name", "process_name"}, {"ph", "M"}, {"pid", 1}, {"tid", 0}, {"args", {{"name", "MLX Pipeline"}}}}));
  const std::pair<int, const char*> tracks[] = {{1, "Text Encoding"}, {2, "Transformer"},  {3, "Upscaler"},
                                                {4, "VAE"},           {5, "Audio"},        {6, "Post-processing"},
                                                {7, "Memory"},        {8, "eval() Syncs"}, {10, "System Memory"}};
  // Event 0 names the process, so track i sits at i + 1.
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(events[i + 1], trackName(tracks[i].first, tracks[i].second));
  // The whole object is compared, so a session without a sampler must not gain sampler keys such
  // as "gpu_backend" or "sampling_interval_ms".
  EXPECT_EQ(events[10], (json{{"name", "Session Info"},
                              {"cat", "metadata"},
                              {"ph", "i"},
                              {"ts", 0},
                              {"pid", 1},
                              {"tid", 0},
                              {"s", "g"},
                              {"args",
                               {{"device", "x86_64 avx512_core"},
                                {"run", "7"},
                                {"ram_gb", "64"},
                                {"session_id", session->sessionId()},
                                {"build_configuration", "Release"},
                                {"idle_sleep_prevented", "false"}}}}));
}

// Walks one full export with a running index. Each i++ consumes one event, and the final size
// check proves that nothing follows the description.
TEST(ChromeTraceExporterTest, SessionEventsCountersStallsAndTrainingValuesInOrder) {
  ScriptedMachine machine;
  machine.reading->mlxActiveBytes = 1572864;
  auto sources = machine.sources();
  sources.powerSource = [] { return std::optional<std::string>("AC Power"); };
  sources.powerManagementSettings = [] { return std::map<std::string, std::string>{{"sleep", "1"}}; };
  auto config = ProfilingConfig::singleRun();
  auto session = ProfilingSession::make(config, "test", sources);
  // The model name replaces the default "MLX Pipeline" as the process name.
  session->metadata["model"] = "klein";

  constexpr int64_t MiB = 1 << 20;
  // 3 * MiB / 2 bytes must come out as 1.5 MB, and 10 * MiB as the 10.0 MB of the process.
  auto first = sample(2000000, 40, 1.0, 3 * MiB / 2, 10 * MiB);
  SystemMemorySnapshot system;
  system.anonymousBytes = 5 * MiB;
  system.memoryStatusLevel = 33;
  first.systemMemory = system;
  session->sampler()->insert(first);
  session->sampler()->insert(sample(8000000, 50, 13.0, 2 * MiB, 12 * MiB));
  // Same microsecond as the sample before it, so a load computed from these two alone would divide
  // by zero.
  session->sampler()->insert(sample(8000000, 60, 13.0, 2 * MiB, 12 * MiB));

  machine.at(100);
  session->beginPhase("Denoising", C::denoisingLoop);
  machine.at(300);
  // The clock stands at 300 when the step is recorded, and the step lasted 200, so its event
  // starts at 100.
  session->recordStep(1, 2, 200, C::denoisingStep);
  session->recordInstant("mark", C::custom, 150);
  // NaN has no JSON form. The "bad" entry is dropped from the exported values, while "loss" stays,
  // rounded to four decimals.
  session->addCounterEvent("Training Loss", 300, {{"loss", 0.123456789}, {"bad", std::nan("")}});

  const auto events = parsed(ChromeTraceExporter::exportSession(*session));
  size_t i = 10;  // after the process and track names
  EXPECT_EQ(events[0]["args"]["name"], "klein");
  EXPECT_EQ(events[i++],
            (json{{"name", "Denoising"}, {"cat", "denoising_loop"}, {"ph", "B"}, {"ts", 100}, {"pid", 1}, {"tid", 2}}));
  EXPECT_EQ(events[i++], (json{{"name", "Step 1/2"},
                               {"cat", "denoising_step"},
                               {"ph", "X"},
                               {"ts", 100},
                               {"dur", 200},
                               {"pid", 1},
                               {"tid", 2},
                               {"args",
                                {{"mlx_active_mb", "1.5"},
                                 {"mlx_cache_mb", "0.0"},
                                 {"mlx_peak_mb", "0.0"},
                                 {"process_mb", "0.0"},
                                 {"step", 1},
                                 {"total_steps", 2}}}}));
  EXPECT_EQ(events[i++],
            (json{{"name", "mark"}, {"cat", "custom"}, {"ph", "i"}, {"ts", 150}, {"pid", 1}, {"tid", 9}, {"s", "g"}}));
  // The counter call also leaves a plain event in the recorded list. It is exported without
  // values; those follow later in the "training" event.
  EXPECT_EQ(events[i++],
            (json{{"name", "Training Loss"}, {"cat", "custom"}, {"ph", "C"}, {"ts", 300}, {"pid", 1}, {"tid", 9}}));
  // The timeline: one memory counter per sample, the system counter beside the first.
  EXPECT_EQ(events[i++], (json{{"name", "Memory"},
                               {"cat", "memory"},
                               {"ph", "C"},
                               {"ts", 2000000},
                               {"pid", 1},
                               {"tid", 7},
                               {"args", {{"MLX Active (MB)", 1.5}, {"MLX Cache (MB)", 0.0}, {"Process (MB)", 10.0}}}}));
  // Only the first sample carries a system snapshot, so this counter appears once, directly after
  // that sample's memory counter.
  EXPECT_EQ(events[i++], (json{{"name", "System Memory"},
                               {"cat", "memory"},
                               {"ph", "C"},
                               {"ts", 2000000},
                               {"pid", 1},
                               {"tid", 10},
                               {"args",
                                {{"Anonymous (MB)", 5.0},
                                 {"Compressor occupied (MB)", 0.0},
                                 {"Compressor stored (MB)", 0.0},
                                 {"Wired (MB)", 0.0},
                                 {"File-backed (MB)", 0.0},
                                 {"Speculative (MB)", 0.0},
                                 {"memorystatus_level", 33}}}}));
  // The second and third samples give a memory counter each, although they share a timestamp.
  EXPECT_EQ(events[i++]["ts"], 8000000);
  EXPECT_EQ(events[i++]["ts"], 8000000);
  // 12 CPU seconds in 6 wall seconds is 200 %; the same microsecond again gives 0.
  EXPECT_EQ(events[i++], (json{{"name", "Utilization"},
                               {"cat", "utilization"},
                               {"ph", "C"},
                               {"ts", 8000000},
                               {"pid", 1},
                               {"tid", 8},
                               {"args", {{"GPU (%)", 50}, {"CPU (%, all threads)", 200.0}}}}));
  // The sample at the same microsecond is too close to serve as reference, so this one is measured
  // against the 2 s sample too: (13 - 1) CPU seconds over 6 s is 200 %.
  EXPECT_EQ(events[i++]["args"], (json{{"GPU (%)", 60}, {"CPU (%, all threads)", 200.0}}));
  // The preset's stall threshold is 5 s, and the samples at 2 s and 8 s lie 6 s apart. The stall
  // is drawn over exactly that stretch.
  EXPECT_EQ(events[i++], (json{{"name", "STALL 6.0s (no samples)"},
                               {"cat", "stall"},
                               {"ph", "X"},
                               {"ts", 2000000},
                               {"dur", 6000000},
                               {"pid", 1},
                               {"tid", 12},
                               {"args", {{"hint", "system sleep, suspended process, or severe starvation"}}}}));
  EXPECT_EQ(events[i++], (json{{"name", "Training Loss"},
                               {"cat", "training"},
                               {"ph", "C"},
                               {"ts", 300},
                               {"pid", 1},
                               {"tid", 9},
                               {"args", {{"loss", 0.1235}}}}));
  // The name of track 9 comes after its counters instead of among the names at the top, because it
  // is written only when there are training values.
  EXPECT_EQ(events[i++], trackName(9, "Training Metrics"));
  const auto info = events[i++];
  EXPECT_EQ(info["name"], "Session Info");
  EXPECT_EQ(info["args"]["model"], "klein");
  EXPECT_EQ(info["args"]["power_source"], "AC Power");
  // Power management settings are copied into the description with the prefix "pmset_".
  EXPECT_EQ(info["args"]["pmset_sleep"], "1");
  EXPECT_EQ(info["args"]["gpu_backend"], "deviceUtilization");
  EXPECT_EQ(info["args"]["sampling_interval_ms"], "16");
  EXPECT_EQ(info["args"]["idle_sleep_prevented"], "true");
  EXPECT_EQ(events.size(), i);
}

// Very short distances between samples would make the load jump, so each sample looks back to the
// nearest entry at least 0.1 s older, or to the first one when none is that old. The results are
// rounded to one decimal and capped.
TEST(ChromeTraceExporterTest, CpuLoadIsMeasuredAgainstAnEntryAtLeastATenthOfASecondOlder) {
  ScriptedMachine machine;
  auto config = withoutSampler();
  // Gives the session a sampler object to insert into.
  config.enableSampling = true;
  auto session = machine.session(config);
  // 0 s, 0.05 s, 0.2 s, 0.25 s, 1.25 s; CPU seconds 0, 0, 0.1, 0.6, 12.6.
  const std::pair<uint64_t, double> points[] = {{0, 0}, {50000, 0}, {200000, 0.1}, {250000, 0.6}, {1250000, 12.6}};
  for (const auto& [us, cpu] : points) session->sampler()->insert(sample(us, 0, cpu));
  std::vector<double> cpu;
  for (const auto& e : parsed(ChromeTraceExporter::exportSession(*session))) {
    // The first sample has no predecessor and yields no utilization event, so five points give
    // four values.
    if (e["name"] == "Utilization") cpu.push_back(e["args"]["CPU (%, all threads)"]);
  }
  // j=1 against 0; j=2 against 1 (0.15 s older); j=3 against 1 again: (0.6 - 0) / 0.2 s; j=4 burns
  // 12 CPU seconds in one wall second, shown as the 800 % ceiling.
  EXPECT_EQ(cpu, (std::vector<double>{0, 66.7, 300, 800}));
}

// A comparison gives each session a pid and a shorter set of six tracks, and writes no
// description.
TEST(ChromeTraceExporterTest, ComparisonPutsEachSessionInItsOwnProcess) {
  ScriptedMachine machine;
  auto a = machine.session(withoutSampler());
  a->beginPhase("Load VAE", C::vaeLoad);
  a->recordStep(1, 1, 0, C::denoisingStep);
  auto b = machine.session(withoutSampler());
  const auto events = parsed(ChromeTraceExporter::exportComparison({{"A", a}, {"B", b}}));
  // Session A takes 9 events (process name, six tracks, two recorded) and session B takes 7
  // (process name and six tracks), which makes 16.
  ASSERT_EQ(events.size(), 16u);
  EXPECT_EQ(events[0],
            (json{{"name", "process_name"}, {"ph", "M"}, {"pid", 1}, {"tid", 0}, {"args", {{"name", "A"}}}}));
  EXPECT_EQ(events[6], trackName(7, "Memory"));
  EXPECT_EQ(events[7],
            (json{{"name", "Load VAE"}, {"cat", "vae_load"}, {"ph", "B"}, {"ts", 0}, {"pid", 1}, {"tid", 4}}));
  // Steps lose their memory and step figures in a comparison.
  EXPECT_FALSE(events[8].contains("args"));
  // A step of zero length still writes its "dur" field.
  EXPECT_EQ(events[8]["dur"], 0);
  EXPECT_EQ(events[9]["args"]["name"], "B");
  EXPECT_EQ(events[9]["pid"], 2);
  EXPECT_EQ(events[15], trackName(7, "Memory", 2));
  // Without sessions the document keeps its one key, with an empty array under it.
  EXPECT_EQ(parsed(ChromeTraceExporter::exportComparison({})), json::array());
}

// A lone 0xFF byte is not valid UTF-8, and nlohmann's dump() throws on such text by default. The
// caller gets a fixed, loadable document instead of an exception, so the comparison is on the raw
// text.
TEST(ChromeTraceExporterTest, TextThatIsNotUTF8GivesTheEmptyDocument) {
  ScriptedMachine machine;
  auto session = machine.session(withoutSampler());
  session->metadata["run"] = "\xff";
  EXPECT_EQ(ChromeTraceExporter::exportSession(*session), "{ \"traceEvents\": [] }");
}

}  // namespace
}  // namespace mlxprofiler
