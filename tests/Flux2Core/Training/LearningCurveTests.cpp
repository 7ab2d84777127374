#include <gtest/gtest.h>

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
// Two points (step 10, loss 0.5) and (step 20, loss 0.3), window 20: means 0.5 and 0.4, x from
// 60 to 740, losses padded to 0.28 … 0.52, step labels cut to whole steps.
TEST(LearningCurve, TwoPointDocumentByteForByte) {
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
  <line x1="60.0" y1="200.00002" x2="740.0" y2="200.00002" class="grid"/>
  <text x="55.0" y="204.00002" text-anchor="end" class="axis-label">0.400</text>
  <line x1="60.0" y1="130.00002" x2="740.0" y2="130.00002" class="grid"/>
  <text x="55.0" y="134.00002" text-anchor="end" class="axis-label">0.460</text>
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
  <path d="M 60.0 83.33331 L 740.0 316.66666" class="raw-line"/>
  <path d="M 60.0 83.33331 L 740.0 199.99998" class="smooth-line"/>
  <circle cx="740.0" cy="199.99998" r="4" fill="#2196F3"/>
  <text x="750.0" y="204.99998" class="current-loss">0.4000</text>
  <rect x="650.0" y="40" width="140" height="60" fill="white" stroke="#ddd" rx="4"/>
  <text x="655.0" y="58" class="axis-label">Step: 20</text>
  <text x="655.0" y="73" class="axis-label">Loss: 0.3000</text>
  <text x="655.0" y="88" class="axis-label">Smoothed: 0.4000</text>
</svg>)svg";
  EXPECT_EQ(*LearningCurve::svg({{10, 0.5f}, {20, 0.3f}}, 20), expected);
}

std::string pathData(const std::string& svg, const std::string& cls) {
  const size_t end = svg.find("\" class=\"" + cls + "\"");
  const size_t start = svg.rfind("d=\"", end);
  return svg.substr(start + 3, end - start - 3);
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
