/*
 * Follows a Metal system trace from exported XML to the GPU section of the session report. The
 * parser turns XML into tables of shared nodes, the trace functions pick out one process's GPU
 * intervals in nanoseconds of trace time, and the merge shifts them onto the session clock in
 * microseconds. Alignment uses phase signposts, or the trace's start date when there are none to
 * use. The early tests parse XML text, and the merge tests build their tables directly with the
 * helpers in between.
 */
#include <gtest/gtest.h>

#include "MLXProfiler/MetalSystemTrace.h"
#include "MLXProfiler/ProfilingSession.h"
#include "MLXProfiler/XCTraceExport.h"
#include "ScriptedSession.h"

namespace mlxprofiler {
namespace {

using testing::ScriptedMachine;
using testing::withoutSampler;

// Two tables as the trace tool exports them: values written once with an id and referred to by
// ref, also across tables; a ref to a value written later stays bare.
const char* twoTables = R"xml(<?xml version="1.0"?>
<trace-query-result>
<node xpath='//trace-toc[1]/run[1]/data[1]/table[1]'>
<schema name="metal-gpu-intervals">
  <col><mnemonic>
     start
  </mnemonic><name>Start</name></col>
  <col><mnemonic>duration</mnemonic></col>
  <col><mnemonic>process</mnemonic></col>
  <col><mnemonic>event-label</mnemonic></col>
  <col><mnemonic>channel-name</mnemonic></col>
</schema>
<row><start-time id="1" fmt="00:01.000">1000000</start-time><duration fmt="2 ms">2000000</duration>
  <process id="2" fmt="app (42)"><pid id="3" fmt="42">42</pid></process>
  <string id="4" fmt="Pass: Blur 3x3 (2)"/><gpu-channel id="5" fmt="Render"/></row>
<row><start-time ref="1"/><duration>999</duration><process ref="2"/><string ref="9"/></row>
<row/>
</node>
<node>
<schema name="os-signpost"><col><mnemonic>process</mnemonic></col><col><mnemonic>time</mnemonic></col></schema>
<row><process ref="2"/><event-time id="9"> 123
</event-time></row>
</node>
</trace-query-result>)xml";

TEST(XCTraceExportTest, ReadsTablesWithSharedValues) {
  const auto tables = XCTraceExport::parse(twoTables);
  ASSERT_EQ(tables.size(), 2u);
  const auto& gpu = tables[0];
  EXPECT_EQ(gpu.schema, "metal-gpu-intervals");
  // The first mnemonic is wrapped in line breaks and blanks in the XML, so this also checks that
  // column names are trimmed.
  EXPECT_EQ(gpu.columns, (std::vector<std::string>{"start", "duration", "process", "event-label", "channel-name"}));
  ASSERT_EQ(gpu.rows.size(), 3u);
  const auto& first = gpu.rows[0];
  const auto& second = gpu.rows[1];
  EXPECT_EQ(gpu.value("start", first)->integerValue(), 1000000);
  EXPECT_EQ(gpu.value("start", second), gpu.value("start", first));  // the same node
  // The process cell of the second row is only a ref, so finding the pid inside it shows that a
  // reference brings the children along.
  EXPECT_EQ(gpu.value("process", second)->firstDescendant("pid")->integerValue(), 42);
  EXPECT_EQ(gpu.value("event-label", first)->fmt, "Pass: Blur 3x3 (2)");
  // A ref to a value written only later keeps the bare referring node.
  const auto* dangling = gpu.value("event-label", second);
  EXPECT_EQ(dangling->element, "string");
  EXPECT_EQ(dangling->ref, "9");
  EXPECT_TRUE(dangling->children.empty());
  // Cells belong to columns by position. The second row has four cells for five columns, so the
  // last column has no value.
  EXPECT_EQ(gpu.value("channel-name", second), nullptr);  // a short row
  EXPECT_EQ(gpu.value("nothing", first), nullptr);
  EXPECT_TRUE(gpu.rows[2].empty());
  // References resolve across tables.
  EXPECT_EQ(tables[1].value("process", tables[1].rows[0]), gpu.value("process", first));
  EXPECT_EQ(tables[1].value("time", tables[1].rows[0])->integerValue(), 123);
  // Parsing keeps the text exactly as written; the trimming happens in integerValue().
  EXPECT_EQ(tables[1].value("time", tables[1].rows[0])->text, " 123\n");
}

TEST(XCTraceExportTest, SchemasWithoutRowsAndBrokenDocuments) {
  EXPECT_TRUE(XCTraceExport::parse("<a><schema name='x'><col><mnemonic>m</mnemonic></col></schema></a>").empty());
  EXPECT_TRUE(XCTraceExport::parse("<a/>").empty());
  // Rows are present here, but the schema has no name, so no table results.
  EXPECT_TRUE(XCTraceExport::parse("<a><schema><col><mnemonic>m</mnemonic></col></schema><row><v/></row></a>").empty());
  for (const char* broken : {"", "<a>", "<a></b>"}) {
    try {
      XCTraceExport::parse(broken);
      // Reached only if parse() returned without throwing. ADD_FAILURE does not stop the test, so
      // the remaining documents are still tried.
      ADD_FAILURE() << "parsed: " << broken;
    } catch (const MetalSystemTraceError& e) {
      EXPECT_EQ(e.kind(), MetalSystemTraceError::Kind::malformedXML);
      // Only the fixed prefix is compared, since the rest of the message may vary with the parser.
      EXPECT_EQ(std::string(e.what()).rfind("Could not parse xctrace export: ", 0), 0u) << e.what();
    }
  }
}

TEST(XCTraceExportTest, IntegerValuesAreStrictDecimal) {
  // Blanks around the number and a leading sign are accepted, but everything else must be decimal
  // digits. The last value is larger than an int64_t can hold and gives no value instead of a
  // clamped one.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {" 123\n", 123},     {"+42", 42},
      {"-7", -7},          {"12a", std::nullopt},
      {"", std::nullopt},  {"0x10", std::nullopt},
      {"-", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& [text, value] : cases) {
    XCTraceNode node{"v", std::nullopt, text, {}, std::nullopt, std::nullopt};
    EXPECT_EQ(node.integerValue(), value) << text;
  }
}

TEST(MetalSystemTraceTest, LabelFamiliesUnionsAndStartDates) {
  // What follows the last colon is kept, then a trailing number in parentheses and any leading
  // decimal or hex numbers are dropped: "Pass: Blur 3x3 (2)" becomes "Blur 3x3". A label with
  // nothing left is "unnamed". "12)" stays whole, as it is neither a plain number nor a complete
  // pair of parentheses.
  const std::pair<const char*, const char*> families[] = {{"Pass: Blur 3x3 (2)", "Blur 3x3"},
                                                          {"0x7f00 12 Render", "Render"},
                                                          {"42", "unnamed"},
                                                          {"", "unnamed"},
                                                          {"a:b:c", "c"},
                                                          {"Kernel (3)", "Kernel"},
                                                          {"12)", "12)"},
                                                          {"  ", "unnamed"}};
  for (const auto& [label, family] : families) EXPECT_EQ(MetalSystemTrace::family(label), family) << label;

  const auto span = [](uint64_t start, uint64_t end) {
    GPUKernelInterval i;
    i.startUs = start;
    i.durationUs = end - start;
    return i;
  };
  // Given out of order on purpose. The spans 0-10 and 5-15 merge into 15, and 20-25 adds 5, which
  // makes 20; the plain sum would be 25.
  EXPECT_EQ(MetalSystemTrace::unionDuration({span(20, 25), span(0, 10), span(5, 15)}), 20u);
  // Spans that only touch count in full, with nothing lost or doubled at the shared end.
  EXPECT_EQ(MetalSystemTrace::unionDuration({span(0, 10), span(10, 20)}), 20u);
  EXPECT_EQ(MetalSystemTrace::unionDuration({span(3, 7)}), 4u);
  EXPECT_EQ(MetalSystemTrace::unionDuration({}), 0u);

  EXPECT_EQ(MetalSystemTrace::traceStartDate("<toc><start-date>2025-01-02T03:04:05Z</start-date></toc>"), 1735787045.0);
  // 04:04:05.5 at one hour ahead of UTC is 03:04:05.5 UTC, half a second after the date above. The
  // fraction has to survive.
  EXPECT_EQ(MetalSystemTrace::traceStartDate("<start-date>2025-01-02T04:04:05.5+01:00</start-date>"), 1735787045.5);
  // The date must follow the tag directly and the closing tag must be there; otherwise there is no
  // date, not a guess.
  EXPECT_FALSE(MetalSystemTrace::traceStartDate("<start-date> 2025-01-02T03:04:05Z</start-date>"));
  EXPECT_FALSE(MetalSystemTrace::traceStartDate("<start-date>2025-01-02T03:04:05Z"));
  EXPECT_FALSE(MetalSystemTrace::traceStartDate("no date"));
}

TEST(MetalSystemTraceTest, GPUIntervalsOfOneProcess) {
  const auto tables = XCTraceExport::parse(twoTables);
  const auto intervals = MetalSystemTrace::rawGPUIntervals(tables, 42);
  // The empty third row names no process and is dropped.
  ASSERT_EQ(intervals.size(), 2u);
  // Each pair holds the raw start in nanoseconds and the interval with its duration in
  // microseconds. Durations are cut off, not rounded: 2000000 ns is 2000, but 999 ns is 0.
  EXPECT_EQ(intervals[0].first, 1000000);
  EXPECT_EQ(intervals[0].second.durationUs, 2000u);
  EXPECT_EQ(intervals[0].second.label, "Pass: Blur 3x3 (2)");
  EXPECT_EQ(intervals[0].second.channel, "Render");
  EXPECT_FALSE(intervals[0].second.commandBufferId);
  EXPECT_EQ(intervals[1].second.durationUs, 0u);  // 999 ns
  // The label's ref was never resolved, so it has no display text and reads as empty. The channel
  // cell is missing altogether and falls back to "unknown".
  EXPECT_EQ(intervals[1].second.label, "");
  EXPECT_EQ(intervals[1].second.channel, "unknown");
  EXPECT_TRUE(MetalSystemTrace::rawGPUIntervals(tables, 7).empty());
}

// A table of the given schema whose rows hold the given values per column.
XCTraceTable table(const std::string& schema, const std::vector<std::string>& columns,
                   const std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>>& rows) {
  XCTraceTable t{schema, columns, {}};
  for (const auto& values : rows) {
    XCTraceRow row;
    // Cells take their names from the columns by position, so a row may be shorter than the column
    // list but must not be longer. The first of each pair becomes the node's text, the second its
    // display string.
    for (size_t i = 0; i < values.size(); ++i) {
      auto node = std::make_shared<XCTraceNode>(
          XCTraceNode{columns[i], values[i].second, values[i].first, {}, std::nullopt, std::nullopt});
      // The export nests the process number in a pid child, so the number moves there and the
      // outer text is cleared.
      if (columns[i] == "process") {
        node->children.push_back(std::make_shared<XCTraceNode>(
            XCTraceNode{"pid", std::nullopt, values[i].first, {}, std::nullopt, std::nullopt}));
        node->text.clear();
      }
      row.push_back(node);
    }
    t.rows.push_back(std::move(row));
  }
  return t;
}

// Times are in nanoseconds on the trace clock and may be negative. Label and channel are given as
// display strings with empty text, because that is where they are read from.
XCTraceTable gpuTable(std::vector<std::tuple<int64_t, int64_t, const char*, const char*>> spans, int pid = 42) {
  std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> rows;
  for (const auto& [startNs, durationNs, label, channel] : spans) {
    rows.push_back({{std::to_string(pid), std::nullopt},
                    {std::to_string(startNs), std::nullopt},
                    {std::to_string(durationNs), std::nullopt},
                    {"", std::string(label)},
                    {"", std::string(channel)}});
  }
  return table("metal-gpu-intervals", {"process", "start", "duration", "event-label", "channel-name"}, rows);
}

// Rows in the form the alignment looks for: process 42, a "Phase" signpost that begins, with the
// phase name as its message. The subsystem "test" has to agree with the default of
// ScriptedMachine::session().
XCTraceTable signposts(std::vector<std::pair<int64_t, const char*>> begins) {
  std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> rows;
  for (const auto& [ns, message] : begins) {
    rows.push_back({{"42", std::nullopt},
                    {"test", std::nullopt},
                    {"Phase", std::nullopt},
                    {"", std::string("Begin")},
                    {std::to_string(ns), std::nullopt},
                    {"", std::string(message)}});
  }
  return table("os-signpost", {"process", "subsystem", "name", "event-type", "time", "message"}, rows);
}

TEST(TraceMergeTest, SignpostsAlignTheIntervalsOnTheSessionClock) {
  ScriptedMachine machine;
  auto session = machine.session(withoutSampler());
  // Three begins, but the trace below has only two "Transformer" signposts. Equal names pair up in
  // order, 1000 - 100 and 5000 - 4100, both 900, and the third begin stays unmatched.
  for (uint64_t at : {1000, 5000, 9000}) {
    machine.at(at);
    session->beginPhase("Transformer", ProfilingCategory::custom);
  }
  machine.at(2000);
  // Its name starts like the other phase's, so this also checks that names are compared whole:
  // 2000 - 1000 gives its own offset of 1000.
  session->beginPhase("Transformer Load", ProfilingCategory::custom);

  // Trace clock: "Transformer" begins at 100 µs and 4100 µs (offset 900), "Transformer Load"
  // at 1000 µs (offset 1000).
  const auto merged = session->mergeMetalSystemTrace(
      {gpuTable({{0, 10000000, "Pass: Blur (1)", "Render"},
                 {5000000, 10000000, "Blur", "Render"},
                 {2000000, 1000000, "Copy", "Blit"},
                 {-5000000, 1000, "early", "Blit"}}),
       gpuTable({{0, 1000, "other process", "Render"}}, 7)},
      {table("metal-application-command-buffer-submissions", {"process"},
             {{{"42", std::nullopt}}, {{"7", std::nullopt}}})},
      {signposts({{100000, "Transformer"}, {4100000, "Transformer"}, {1000000, "Transformer Load"}})}, std::nullopt,
      42);

  EXPECT_EQ(merged.alignment.kind, GPUKernelSummary::Alignment::Kind::signposts);
  EXPECT_EQ(merged.alignment.matched, 3);
  EXPECT_EQ(merged.intervalCount, 4);
  // Two submissions were passed in, but one belongs to process 7 and does not count.
  EXPECT_EQ(merged.commandBufferCount, 1);
  // Ordered by start, not by input. The starts of -5000, 0, 2000 and 5000 microseconds each move
  // by 900, and the first, at -4100, is clamped to 0.
  const auto intervals = session->mergedGPUKernelIntervals();
  ASSERT_EQ(intervals.size(), 4u);
  // Offsets 900, 900, 1000: the median is 900.
  EXPECT_EQ(intervals[0].startUs, 0u);  // moved before the session start
  EXPECT_EQ(intervals[1].startUs, 900u);
  EXPECT_EQ(intervals[2].startUs, 2900u);
  EXPECT_EQ(intervals[3].startUs, 5900u);
  EXPECT_EQ(merged.windowStartUs, 0u);
  EXPECT_EQ(merged.windowEndUs, 15900u);
  // The two Blur spans cover 900 to 15900 and contain the Copy span, which gives 15000; the early
  // blit adds 1. The sum of durations counts overlaps again: 10000 + 10000 + 1000 + 1.
  EXPECT_EQ(merged.busyUs, 15001u);
  EXPECT_EQ(merged.sumOfDurationsUs, 21001u);
  ASSERT_EQ(merged.byChannel.size(), 2u);
  EXPECT_EQ(merged.byChannel[0], (GPUKernelSummary::Channel{"Render", 2, 15000}));
  ASSERT_EQ(merged.byFamily.size(), 3u);
  // Families add up durations, so the two overlapping Blur spans give 20000, whereas their channel
  // above counts the overlap once and gives 15000. The labels "Pass: Blur (1)" and "Blur" fall
  // into one family.
  EXPECT_EQ(merged.byFamily[0], (GPUKernelSummary::Family{"Blur", 2, 20000}));

  const auto report = session->generateReport();
  // Percentages are taken of the 15900 microsecond window: 15001 is 94.3%, 21001 is 132.1%, and
  // the two blits together, 1001, are 6.3%.
  EXPECT_NE(report.find("  Aligned on 3 phase signpost(s) - exact.\n"
                        "  Intervals: 4   Command buffers: 1\n"
                        "  Window: 0.016s   GPU busy: 94.3% (union of intervals, not a sample average)\n"
                        "  Durations sum to 132.1% of the window: encoders overlap or nest,\n"
                        "  so adding them up would overstate GPU busy-ness.\n"
                        "\n  By channel:\n"
                        "    Render                        2 intervals   94.3% of window\n"
                        "    Blit                          2 intervals    6.3% of window\n"
                        "\n  By encoder label:\n"
                        "    Blur                          2     20.0ms total\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("  kernels are unnamed. Use captureGPUTrace(phase:) for those.\n\n\u2570"), std::string::npos);
}

TEST(TraceMergeTest, StartDateFallbackAndFailuresThatLeaveTheSessionAlone) {
  ScriptedMachine machine;
  auto session = machine.session(withoutSampler());
  const auto gpu = gpuTable({{1000000, 1000000, "k", "c"}});
  try {
    // A start date is supplied, so alignment is possible and the only thing wrong is that the
    // intervals belong to process 7.
    session->mergeMetalSystemTrace({gpuTable({{0, 1, "k", "c"}}, 7)}, {}, {}, 0.0, 42);
    ADD_FAILURE();
  } catch (const MetalSystemTraceError& e) {
    EXPECT_EQ(e.kind(), MetalSystemTraceError::Kind::noGPUIntervals);
  }
  try {
    // The reverse case: there are intervals for process 42, but neither signposts nor a start date
    // to place them by.
    session->mergeMetalSystemTrace({gpu}, {}, {}, std::nullopt, 42);
    ADD_FAILURE();
  } catch (const MetalSystemTraceError& e) {
    EXPECT_EQ(e.kind(), MetalSystemTraceError::Kind::cannotAlign);
  }
  // Both merges threw, and neither may leave a partial result behind in the session or its report.
  EXPECT_FALSE(session->gpuKernelSummary());
  EXPECT_EQ(session->generateReport().find("GPU KERNELS"), std::string::npos);

  // The trace started 2 s after the session.
  const auto merged = session->mergeMetalSystemTrace({gpu}, {}, {}, session->startTime() + 2, 42);
  EXPECT_EQ(merged.alignment.kind, GPUKernelSummary::Alignment::Kind::traceStartDate);
  // The 2 s offset is 2000000 microseconds, and the interval starts 1000000 ns, or 1000
  // microseconds, into the trace.
  EXPECT_EQ(session->mergedGPUKernelIntervals()[0].startUs, 2001000u);
  const auto report = session->generateReport();
  EXPECT_NE(report.find("  Aligned on the trace start date - accurate to a few ms;\n"
                        "  reliable for phases, not for individual kernels.\n"),
            std::string::npos);
  // A lone interval fills its window exactly, so the note about overlapping durations is left out.
  EXPECT_EQ(report.find("Durations sum to"), std::string::npos);
  // A second merge replaces the first.
  session->mergeMetalSystemTrace({gpuTable({{0, 1000, "a", "c"}, {0, 1000, "b", "c"}})}, {}, {}, session->startTime(),
                                 42);
  // Appending to the earlier merge would have given 3.
  EXPECT_EQ(session->gpuKernelSummary()->intervalCount, 2);
}

}  // namespace
}  // namespace mlxprofiler
