/*
 * Cuts the silence off a synthesised take and measures how far a recognised text is from the
 * expected one. The two functions keep no state and do not depend on each other. The text
 * comparison reduces both sides to the same bare form first, so that case, spaces and punctuation
 * count as no error.
 */
#include "sv-audio/Engine/TakeChecks.h"

#include <algorithm>
#include <cmath>

#include "Platform/Text/UnicodeScalars.h"

namespace svaudio {
namespace {

std::u32string normalised(const std::string& text) {
  std::u32string out;
  for (char32_t c : platform::text::scalars(platform::text::lowercased(text)))
    if (platform::text::isLetterOrMark(c) || platform::text::isDecimalDigit(c)) out.push_back(c);
  return out;
}

// Edit distance with a single row kept instead of the whole table, so memory grows with `b` alone.
// Before round i, row[j] is the distance between the first i - 1 characters of `a` and the first j
// of `b`.
size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old value is the diagonal neighbour of the next column and is lost once row[j] is
      // overwritten.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<float> trimSilence(const std::vector<float>& x, int rate) {
  const size_t n = x.size();
  // At 24000 Hz a frame is 240 samples and the margin 480; a very low rate still gets a frame of
  // one sample, so the scans advance.
  const size_t frame = static_cast<size_t>(std::max(rate / 100, 1));
  const size_t pad = static_cast<size_t>(std::max(rate / 50, 0));
  auto loud = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (std::fabs(x[i]) >= 0.01f) return true;
    return false;
  };
  size_t k = 0;
  while (!((k + 1) * frame >= n || loud(k * frame, (k + 1) * frame))) ++k;
  const size_t start = k * frame;
  size_t j = 0;
  for (;; ++j) {
    // The frame [n - (j+1) frame, n - j frame), clipped at 0.
    const size_t hi = n - std::min(n, j * frame);
    const size_t lo = n - std::min(n, (j + 1) * frame);
    // Stops the backward scan at the first loud frame from the front, so an all-silent input ends
    // too.
    const bool atOrBeforeStart = (j + 1) * frame >= n || lo <= start;
    if (atOrBeforeStart || loud(lo, hi)) break;
  }
  const size_t end = n - std::min(n, j * frame);
  const size_t from = start > pad ? start - pad : 0;
  const size_t to = std::min(end + pad, n);
  if (to <= from) return {};
  return std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(to));
}

double charError(const std::string& expected, const std::string& heard) {
  const std::u32string a = normalised(expected);
  const std::u32string b = normalised(heard);
  if (a.empty()) return 0;
  if (b.empty()) return 1;
  // Extra heard characters can push the distance past the expected length, hence the cap. One
  // wrong letter in four gives 0.25.
  return std::min(static_cast<double>(levenshtein(a, b)) / static_cast<double>(a.size()), 1.0);
}

}  // namespace svaudio
