#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "Flux2Core/Training/Loop/LearningCurve.h"

namespace flux2 {
namespace {

TEST(LearningCurve, AxisLabels) {
  EXPECT_EQ(LearningCurve::generateAxisLabels(3.0f, 9.0f, 1), (std::vector<float>{3.0f}));
  EXPECT_EQ(LearningCurve::generateAxisLabels(10.0f, 20.0f, 5),
            (std::vector<float>{10.0f, 12.5f, 15.0f, 17.5f, 20.0f}));
}

TEST(LearningCurve, FloatsReadBackWithAFraction) {
  EXPECT_EQ(LearningCurve::formatFloat(60.0f), "60.0");
  EXPECT_EQ(LearningCurve::formatFloat(427.5f), "427.5");
  EXPECT_EQ(LearningCurve::formatFloat(400.0f / 3.0f), "133.33333");
}

TEST(LearningCurve, FewerThanTwoPointsDrawNothing) {
  EXPECT_FALSE(LearningCurve::svg({}, 20).has_value());
  EXPECT_FALSE(LearningCurve::svg({{1, 0.5f}}, 20).has_value());
}
std::string pathData(const std::string& svg, const std::string& cls) {
  const size_t end = svg.find("\" class=\"" + cls + "\"");
  const size_t start = svg.rfind("d=\"", end);
  return svg.substr(start + 3, end - start - 3);
}

// `actual` as `expected` reads where each number written ~N in it lies within 1e-3 of N: the
// coordinates of the plot's arithmetic, which a float may land either side of. Compared with the
// expectation without its marks, a difference shows as the document's.
std::string withinRounding(const std::string& actual, const std::string& expected) {
  std::string read;
  size_t a = 0;
  for (size_t e = 0; e < expected.size();) {
    if (expected[e] != '~') {
      if (a < actual.size()) read += actual[a++];
      ++e;
      continue;
    }
    char* wantEnd = nullptr;
    char* gotEnd = nullptr;
    const double want = std::strtod(expected.c_str() + e + 1, &wantEnd);
    const double got = std::strtod(actual.c_str() + a, &gotEnd);
    const size_t wantLength = size_t(wantEnd - (expected.c_str() + e + 1));
    const size_t gotLength = a < actual.size() ? size_t(gotEnd - (actual.c_str() + a)) : 0;
    read += gotLength > 0 && std::fabs(got - want) <= 1e-3 ? expected.substr(e + 1, wantLength)
                                                           : actual.substr(a, gotLength);
    a += gotLength;
    e += 1 + wantLength;
  }
  return read + (a < actual.size() ? actual.substr(a) : "");
}

std::string withoutMarks(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '~'), text.end());
  return text;
}

// Two points (step 10, loss 0.5) and (step 20, loss 0.3), window 20: means 0.5 and 0.4, x from
// 60 to 740, losses padded to 0.28 … 0.52, step labels cut to whole steps.
TEST(LearningCurve, TwoPointDocument) {
  const std::string expected = R"svg(<?xml version="1.0" encoding="UTF-8"?>
  <svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 800.0 400.0" width="800" height="400">
  <style>
    .title { font: bold 16px sans-serif; }
    .label { font: 12px sans-serif; }
    .axis-label { font: 10px sans-serif; fill: #666; }
    .grid { stroke: #e0e0e0; stroke-width: 1; }
    .raw-line { fill: none; stroke: #ccc; stroke-width: 1; }
    .smooth-line { fill: none; stroke: #2196F3; stroke-width: 2; }
    .current-loss { font: bold 14px sans-serif; fill: #2196F3; }
  </style>

  <!-- Background -->
  <rect width="800.0" height="400.0" fill="white"/>

  <!-- Title -->
  <text x="400.0" y="25" text-anchor="middle" class="title">Learning Curve</text>

  <!-- Grid lines -->
  <line x1="60.0" y1="340.0" x2="740.0" y2="340.0" class="grid"/>
  <text x="55.0" y="344.0" text-anchor="end" class="axis-label">0.280</text>
  <line x1="60.0" y1="270.0" x2="740.0" y2="270.0" class="grid"/>
  <text x="55.0" y="274.0" text-anchor="end" class="axis-label">0.340</text>
  <line x1="60.0" y1="~200.0" x2="740.0" y2="~200.0" class="grid"/>
  <text x="55.0" y="~204.0" text-anchor="end" class="axis-label">0.400</text>
  <line x1="60.0" y1="~130.0" x2="740.0" y2="~130.0" class="grid"/>
  <text x="55.0" y="~134.0" text-anchor="end" class="axis-label">0.460</text>
  <line x1="60.0" y1="60.0" x2="740.0" y2="60.0" class="grid"/>
  <text x="55.0" y="64.0" text-anchor="end" class="axis-label">0.520</text>
  <line x1="60.0" y1="60.0" x2="60.0" y2="340.0" class="grid"/>
  <text x="60.0" y="355.0" text-anchor="middle" class="axis-label">10</text>
  <line x1="196.0" y1="60.0" x2="196.0" y2="340.0" class="grid"/>
  <text x="196.0" y="355.0" text-anchor="middle" class="axis-label">12</text>
  <line x1="400.0" y1="60.0" x2="400.0" y2="340.0" class="grid"/>
  <text x="400.0" y="355.0" text-anchor="middle" class="axis-label">15</text>
  <line x1="536.0" y1="60.0" x2="536.0" y2="340.0" class="grid"/>
  <text x="536.0" y="355.0" text-anchor="middle" class="axis-label">17</text>
  <line x1="740.0" y1="60.0" x2="740.0" y2="340.0" class="grid"/>
  <text x="740.0" y="355.0" text-anchor="middle" class="axis-label">20</text>
  <text x="400.0" y="390.0" text-anchor="middle" class="label">Step</text>
  <text x="15" y="200.0" text-anchor="middle" class="label" transform="rotate(-90, 15, 200.0)">Loss</text>
  <path d="M 60.0 ~83.333 L 740.0 ~316.667" class="raw-line"/>
  <path d="M 60.0 ~83.333 L 740.0 ~200.0" class="smooth-line"/>
  <circle cx="740.0" cy="~200.0" r="4" fill="#2196F3"/>
  <text x="750.0" y="~205.0" class="current-loss">0.4000</text>
  <rect x="650.0" y="40" width="140" height="60" fill="white" stroke="#ddd" rx="4"/>
  <text x="655.0" y="58" class="axis-label">Step: 20</text>
  <text x="655.0" y="73" class="axis-label">Loss: 0.3000</text>
  <text x="655.0" y="88" class="axis-label">Smoothed: 0.4000</text>
</svg>)svg";
  const std::string svg = *LearningCurve::svg({{10, 0.5f}, {20, 0.3f}}, 20);
  EXPECT_EQ(withinRounding(svg, expected), withoutMarks(expected));
}

// A labelled value of an axis at its position in the plot.
struct Tick {
  double at, value;
};

// The value the axis through the first and last ticks gives a position.
double onAxis(const std::vector<Tick>& ticks, double at) {
  const Tick &a = ticks.front(), &b = ticks.back();
  return a.value + (at - a.at) * (b.value - a.value) / (b.at - a.at);
}

// Each point of a line, read on the document's own axes (its step labels along x, its loss labels
// along y, a label's text 4 below the grid line it names), lies at a logged step and at its loss or
// the mean of the window before it; so does the marker on the latest mean, and the legend says them.
TEST(LearningCurve, ThePointsLieOnTheAxesAtTheLossesAndTheirMeans) {
  const std::vector<LossHistoryEntry> history = {{10, 0.5f}, {20, 0.2f}, {30, 0.45f}, {40, 0.3f}, {50, 0.35f}};
  const std::vector<double> means = {0.5, 0.35, 0.325, 0.375, 0.325};  // window 2
  const std::string svg = *LearningCurve::svg(history, 2);

  std::vector<Tick> steps, losses;
  const std::regex label(
      R"re(<text x="([0-9.]+)" y="([0-9.]+)" text-anchor="(end|middle)" class="axis-label">([0-9.]+)</text>)re");
  for (auto m = std::sregex_iterator(svg.begin(), svg.end(), label); m != std::sregex_iterator(); ++m) {
    const double x = std::stod((*m)[1]), y = std::stod((*m)[2]), value = std::stod((*m)[4]);
    if ((*m)[3] == "end")
      losses.push_back({y - 4, value});
    else
      steps.push_back({x, value});
  }
  ASSERT_EQ(steps.size(), 5u);
  ASSERT_EQ(losses.size(), 5u);
  EXPECT_EQ(steps.front().value, 10.0);
  EXPECT_EQ(steps.back().value, 50.0);
  EXPECT_LT(losses.front().value, 0.2);
  EXPECT_GT(losses.back().value, 0.5);

  const auto expectLine = [&](const std::string& cls, const std::vector<double>& values) {
    SCOPED_TRACE(cls);
    std::istringstream path(pathData(svg, cls));
    std::string command;
    size_t i = 0;
    for (double x, y; path >> command >> x >> y; ++i) {
      ASSERT_LT(i, history.size());
      EXPECT_EQ(command, i == 0 ? "M" : "L");
      EXPECT_NEAR(onAxis(steps, x), double(history[i].step), 1e-3) << i;
      EXPECT_NEAR(onAxis(losses, y), values[i], 1e-5) << i;
    }
    EXPECT_EQ(i, history.size());
  };
  std::vector<double> raw;
  for (const auto& entry : history) raw.push_back(entry.loss);
  expectLine("raw-line", raw);
  expectLine("smooth-line", means);

  std::smatch marker;
  ASSERT_TRUE(std::regex_search(svg, marker, std::regex(R"re(<circle cx="([0-9.]+)" cy="([0-9.]+)")re")));
  EXPECT_NEAR(onAxis(steps, std::stod(marker[1])), 50, 1e-3);
  EXPECT_NEAR(onAxis(losses, std::stod(marker[2])), means.back(), 1e-5);
  for (const char* text :
       {"class=\"current-loss\">0.3250</text>", ">Step: 50</text>", ">Loss: 0.3500</text>", ">Smoothed: 0.3250</text>"})
    EXPECT_NE(svg.find(text), std::string::npos) << text;
}

TEST(LearningCurve, EdgeHistories) {
  // Window 1: the smoothed line is the raw line.
  const std::string one = *LearningCurve::svg({{1, 0.9f}, {2, 0.4f}, {3, 0.7f}}, 1);
  EXPECT_EQ(pathData(one, "raw-line"), pathData(one, "smooth-line"));
  // Equal losses run along the middle of the plot (the range becomes 0.001).
  const std::string flat = *LearningCurve::svg({{1, 0.25f}, {2, 0.25f}}, 20);
  const std::string flatPath = pathData(flat, "raw-line");
  EXPECT_NEAR(std::stof(flatPath.substr(7)), 200.0f, 0.05f) << flatPath;
  // One step for every point: span 1, everything at x 60.
  const std::string same = *LearningCurve::svg({{5, 0.5f}, {5, 0.3f}}, 20);
  EXPECT_EQ(pathData(same, "raw-line").substr(0, 7), "M 60.0 ");
  EXPECT_NE(pathData(same, "raw-line").find(" L 60.0 "), std::string::npos);
}

}  // namespace
}  // namespace flux2
