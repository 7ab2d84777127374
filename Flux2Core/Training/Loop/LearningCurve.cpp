/*
 * Draws a loss history as an SVG text, built by appending elements in paint order. The losses are
 * first averaged over a trailing window, then two mappings are fixed from the data: step to
 * horizontal position and loss to vertical position. The curves, grid lines and latest-value
 * marker all go through these mappings, so they stay aligned. The horizontal range comes from the
 * first and last entries, so the history is expected in step order.
 */
#include "Flux2Core/Training/Loop/LearningCurve.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace flux2 {

namespace {

// The plot area is the canvas less the margin on each side: 680 by 280, spanning x 60 to 740 and y
// 60 to 340.
constexpr float kWidth = 800, kHeight = 400, kMargin = 60;
constexpr float kPlotWidth = kWidth - 2 * kMargin, kPlotHeight = kHeight - 2 * kMargin;

// The format must consume exactly one double. Output beyond 63 characters would be cut by
// snprintf.
std::string printf1(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

std::string LearningCurve::formatFloat(float value) {
  char buffer[64];
  // Fixed format without a precision gives the shortest digits that read back to the same float,
  // and never an exponent.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // Whole numbers come out without a point, so 60 becomes 60.0; infinities and NaN are left as
  // they are.
  if (text.find('.') == std::string::npos && text.find("inf") == std::string::npos &&
      text.find("nan") == std::string::npos)
    text += ".0";
  return text;
}

std::vector<float> LearningCurve::generateAxisLabels(float min, float max, int count) {
  // Also keeps the division by count - 1 below away from zero. With 0, 100 and 5 the step is 25,
  // giving 0, 25, 50, 75, 100.
  if (count < 2) return {min};
  std::vector<float> labels;
  const float step = (max - min) / float(count - 1);
  for (int i = 0; i < count; ++i) labels.push_back(min + step * float(i));
  return labels;
}

std::optional<std::string> LearningCurve::svg(const std::vector<LossHistoryEntry>& history, int smoothingWindow) {
  if (history.size() < 2) return std::nullopt;
  const size_t n = history.size();
  // The window is held between 1 and the number of entries, so zero or negative settings leave the
  // curve unsmoothed.
  const size_t w = std::min(n, size_t(std::max(1, smoothingWindow)));
  std::vector<float> smoothed(n);
  for (size_t i = 0; i < n; ++i) {
    // Compared before subtracting because size_t cannot go below zero. With a window of 3, entry 1
    // averages entries 0 and 1, while entry 4 averages entries 2 to 4; dividing by the actual
    // count keeps the early means true.
    const size_t start = i + 1 >= w ? i + 1 - w : 0;
    float sum = 0;
    for (size_t j = start; j <= i; ++j) sum += history[j].loss;
    smoothed[i] = sum / float(i - start + 1);
  }

  const float s0 = float(history.front().step), s1 = float(history.back().step);
  // A floor of 1 prevents division by zero when the first and last steps are equal.
  const float span = s1 - s0 <= 1 ? 1.0f : s1 - s0;
  auto X = [&](float s) { return (s - s0) / span * kPlotWidth + kMargin; };
  float lo = history.front().loss, hi = lo;
  for (const auto& p : history) lo = std::min(lo, p.loss), hi = std::max(hi, p.loss);
  // A flat history would give a zero range, so it is treated as 0.001 high. A tenth of the range
  // is then added at both ends: losses from 0.2 to 0.6 give an axis from 0.16 to 0.64. The
  // smoothed means lie within the raw extremes and need no range of their own.
  const float r = hi - lo <= 0.001f ? 0.001f : hi - lo;
  const float yMin = lo - 0.1f * r, yMax = hi + 0.1f * r, ySpan = yMax - yMin;
  // SVG y grows downward, hence the flip: yMax lands at 60 and yMin at 340.
  auto Y = [&](float v) { return (1 - (v - yMin) / ySpan) * kPlotHeight + kMargin; };
  auto f = [](float v) { return formatFloat(v); };

  // Takes a function from index to loss, so both curves share the same x positions. The first
  // point is a move, and the rest are line segments.
  auto path = [&](auto value) {
    std::string d;
    for (size_t i = 0; i < n; ++i) {
      d += (i == 0 ? "M " : " L ") + f(X(float(history[i].step))) + " " + f(Y(value(i)));
    }
    return d;
  };
  const std::string rawPath = path([&](size_t i) { return history[i].loss; });
  const std::string smoothPath = path([&](size_t i) { return smoothed[i]; });

  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "  <svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + f(kWidth) + " " + f(kHeight) + "\" width=\"" +
       std::to_string(int(kWidth)) + "\" height=\"" + std::to_string(int(kHeight)) + "\">\n";
  s += "  <style>\n";
  s += "    .title { font: bold 16px sans-serif; }\n";
  s += "    .label { font: 12px sans-serif; }\n";
  s += "    .axis-label { font: 10px sans-serif; fill: #666; }\n";
  s += "    .grid { stroke: #e0e0e0; stroke-width: 1; }\n";
  s += "    .raw-line { fill: none; stroke: #ccc; stroke-width: 1; }\n";
  s += "    .smooth-line { fill: none; stroke: #2196F3; stroke-width: 2; }\n";
  s += "    .current-loss { font: bold 14px sans-serif; fill: #2196F3; }\n";
  s += "  </style>\n";
  s += "\n  <!-- Background -->\n";
  s += "  <rect width=\"" + f(kWidth) + "\" height=\"" + f(kHeight) + "\" fill=\"white\"/>\n";
  s += "\n  <!-- Title -->\n";
  s += "  <text x=\"" + f(kWidth / 2) + "\" y=\"25\" text-anchor=\"middle\" class=\"title\">Learning Curve</text>\n";
  s += "\n  <!-- Grid lines -->\n";
  for (float v : generateAxisLabels(yMin, yMax, 5)) {
    const std::string y = f(Y(v));
    s += "  <line x1=\"" + f(kMargin) + "\" y1=\"" + y + "\" x2=\"" + f(kWidth - kMargin) + "\" y2=\"" + y +
         "\" class=\"grid\"/>\n";
    s += "  <text x=\"" + f(kMargin - 5) + "\" y=\"" + f(Y(v) + 4) + "\" text-anchor=\"end\" class=\"axis-label\">" +
         printf1("%.3f", v) + "</text>\n";
  }
  for (float label : generateAxisLabels(s0, s1, 5)) {
    // The label is cut to a whole step and the line placed at that step, so text and position
    // agree: steps 1 to 10 give 1, 3, 5, 7, 10.
    const int64_t step = int64_t(label);
    const std::string x = f(X(float(step)));
    s += "  <line x1=\"" + x + "\" y1=\"" + f(kMargin) + "\" x2=\"" + x + "\" y2=\"" + f(kHeight - kMargin) +
         "\" class=\"grid\"/>\n";
    s += "  <text x=\"" + x + "\" y=\"" + f(kHeight - kMargin + 15) +
         "\" text-anchor=\"middle\" class=\"axis-label\">" + std::to_string(step) + "</text>\n";
  }
  s += "  <text x=\"" + f(kWidth / 2) + "\" y=\"" + f(kHeight - 10) +
       "\" text-anchor=\"middle\" class=\"label\">Step</text>\n";
  s += "  <text x=\"15\" y=\"" + f(kHeight / 2) +
       "\" text-anchor=\"middle\" class=\"label\" transform=\"rotate(-90, 15, " + f(kHeight / 2) + ")\">Loss</text>\n";
  // Later elements paint over earlier ones, so the smoothed curve stays visible on top of the raw
  // one.
  s += "  <path d=\"" + rawPath + "\" class=\"raw-line\"/>\n";
  s += "  <path d=\"" + smoothPath + "\" class=\"smooth-line\"/>\n";
  const float lastStep = float(history.back().step), lastMean = smoothed.back();
  s += "  <circle cx=\"" + f(X(lastStep)) + "\" cy=\"" + f(Y(lastMean)) + "\" r=\"4\" fill=\"#2196F3\"/>\n";
  s += "  <text x=\"" + f(X(lastStep) + 10) + "\" y=\"" + f(Y(lastMean) + 5) + "\" class=\"current-loss\">" +
       printf1("%.4f", lastMean) + "</text>\n";
  // The legend box covers x 650 to 790 and y 40 to 100, reaching into the plot. Its white fill
  // hides whatever curve runs beneath it.
  s += "  <rect x=\"" + f(kWidth - 150) +
       "\" y=\"40\" width=\"140\" height=\"60\" fill=\"white\" stroke=\"#ddd\" rx=\"4\"/>\n";
  s += "  <text x=\"" + f(kWidth - 145) +
       "\" y=\"58\" class=\"axis-label\">Step: " + std::to_string(history.back().step) + "</text>\n";
  s += "  <text x=\"" + f(kWidth - 145) +
       "\" y=\"73\" class=\"axis-label\">Loss: " + printf1("%.4f", history.back().loss) + "</text>\n";
  s += "  <text x=\"" + f(kWidth - 145) + "\" y=\"88\" class=\"axis-label\">Smoothed: " + printf1("%.4f", lastMean) +
       "</text>\n";
  s += "</svg>";
  return s;
}

}  // namespace flux2
