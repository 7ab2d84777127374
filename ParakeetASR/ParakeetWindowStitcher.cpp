/*
 * Joins the word lists of successive windows into one transcript, held in words_ together with how
 * far it reaches and whether the last window was primary. append picks a target boundary from the
 * window kinds, aligns the words around the overlap with a dynamic-programming grid and cuts at
 * the acceptable pair nearest that boundary; if no pair will do, it cuts by word midpoints.
 * Windows must be appended in time order, and finalized is called afterwards to tidy the times in
 * a copy.
 */
#include "ParakeetASR/ParakeetWindowStitcher.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "Platform/Text/UnicodeScalars.h"
#include "Platform/Text/UserCharacters.h"

namespace parakeet {
namespace {

// Seconds a word's midpoint may lie outside the overlap and still be considered for alignment.
constexpr double kAnchorMargin = 0.6;
// Matching words must be closer than this in seconds; it also scales the match weight, 1 -
// distance / 0.6.
constexpr double kMatchDistance = 0.6;
// A single pair reaches this weight only within 0.15 s (1 - 0.15 / 0.6 = 0.75); two pairs 0.3 s
// apart each add up to 1.0.
constexpr double kAcceptWeight = 0.75;
// A lone pair needs a longer key than this, so "hello" may stand alone but "that" may not.
constexpr size_t kSinglePairKeyLength = 4;

double startOf(const ParakeetDecodedWord& w) { return w.value.startTime.value_or(0.0); }
// A missing end counts as the start, and a missing start as 0, so a word without times sits at 0.
double midpointOf(const ParakeetDecodedWord& w) {
  const double s = startOf(w);
  return (s + w.value.endTime.value_or(s)) / 2;
}
double cutEndOf(const ParakeetDecodedWord& w) { return w.value.endTime ? *w.value.endTime : midpointOf(w); }
double cutStartOf(const ParakeetDecodedWord& w) { return w.value.startTime ? *w.value.startTime : midpointOf(w); }

// Mean log-confidence of the words, compared at a fixed resolution so that summation noise never
// decides; minus infinity for no words.
double confidenceOf(const std::vector<const ParakeetDecodedWord*>& words) {
  if (words.empty()) return -std::numeric_limits<double>::infinity();
  double sum = 0;
  // The floor keeps the logarithm finite for a word with confidence 0.
  for (const auto* w : words) sum += std::log(std::max<double>(w->value.confidence, 1e-30));
  return std::nearbyint(sum / static_cast<double>(words.size()) * 1e10);
}

enum class Step { none, up, left, match };
struct Cell {
  double weight = 0;
  int64_t count = 0;
  double error = 0;
  Step step = Step::none;
};

// Orders alignments by weight, then by more pairs, then by the smaller total time difference.
// Weights are compared after rounding so that the order of additions cannot decide.
bool better(const Cell& x, const Cell& y) {
  if (std::nearbyint(x.weight * 1e10) != std::nearbyint(y.weight * 1e10)) return x.weight > y.weight;
  if (x.count != y.count) return x.count > y.count;
  return x.error < y.error;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

std::string ParakeetWindowStitcher::anchorKey(const std::string& word) {
  std::string s = platform::text::canonicalComposition(platform::text::lowercased(word));
  s = replaceAll(s, "\u2019", "'");
  s = replaceAll(s, "\u2018", "'");
  s = replaceAll(s, "\u2013", "-");
  s = replaceAll(s, "\u2014", "-");
  std::u32string u = platform::text::trimmed(platform::text::scalars(s), platform::text::isPunctuation);
  u = platform::text::trimmed(u, [](char32_t c) { return c == U' ' || c == U'\t'; });
  return platform::text::toUtf8(u);
}

// Tells whether cutting at `pair` is acceptable. The cut keeps words_ up to x and incoming after
// y, so with `later` the primary words at risk are incoming[0..y], and with `earlier` they are
// those of words_ after x.
bool ParakeetWindowStitcher::preservesPrimaryWords(const Pair& pair, const std::vector<Pair>& pairs,
                                                   const std::vector<ParakeetDecodedWord>& incoming, double boundary,
                                                   Preference preference, int64_t overlapStart) const {
  const int64_t x = pair.oldIndex, y = pair.newIndex;
  const int64_t merged = static_cast<int64_t>(words_.size()), count = static_cast<int64_t>(incoming.size());
  std::vector<const ParakeetDecodedWord*> a, b;
  std::set<int64_t> olds, news;
  switch (preference) {
    case Preference::neither:
      return true;
    case Preference::later: {
      for (int64_t j = overlapStart; j <= x; ++j)
        if (midpointOf(words_[j]) >= boundary) a.push_back(&words_[j]);
      for (int64_t j = 0; j <= y; ++j) b.push_back(&incoming[j]);
      // The held words past the boundary replace the incoming ones if they are more confident.
      // With none past the boundary, `a` scores minus infinity and the pairing checks decide.
      if (confidenceOf(a) > confidenceOf(b)) return true;
      for (const auto& p : pairs)
        if (p.oldIndex <= x && p.newIndex <= y) olds.insert(p.oldIndex), news.insert(p.newIndex);
      // Otherwise each incoming word to be dropped needs a partner on the held side, and each held
      // word kept past the boundary needs one too. The pair itself is settled, hence j < y.
      for (int64_t j = 0; j < y; ++j)
        if (!news.count(j)) return false;
      for (int64_t j = overlapStart; j <= x; ++j)
        if (midpointOf(words_[j]) >= boundary && !olds.count(j)) return false;
      return true;
    }
    case Preference::earlier: {
      for (int64_t j = x; j < merged; ++j)
        if (midpointOf(words_[j]) < boundary) a.push_back(&words_[j]);
      for (int64_t j = y; j < count; ++j)
        if (midpointOf(incoming[j]) < boundary) b.push_back(&incoming[j]);
      // The mirror case: the incoming words before the boundary may take over if they are more
      // confident than the primary words they replace; failing that, both sides must be fully
      // paired up to the boundary.
      if (confidenceOf(a) < confidenceOf(b)) return true;
      for (const auto& p : pairs)
        if (p.oldIndex > x && p.newIndex > y) olds.insert(p.oldIndex), news.insert(p.newIndex);
      for (int64_t j = x + 1; j < merged; ++j)
        if (midpointOf(words_[j]) < boundary && !olds.count(j)) return false;
      for (int64_t j = y + 1; j < count; ++j)
        if (midpointOf(incoming[j]) < boundary && !news.count(j)) return false;
      return true;
    }
  }
  return true;
}

void ParakeetWindowStitcher::append(const std::vector<ParakeetDecodedWord>& incoming, double start, double end,
                                    std::optional<bool> primary) {
  // An empty window leaves the covered end as it was, so the next window is still joined against
  // the words actually held.
  if (incoming.empty()) return;
  const auto finish = [&] {
    coveredEnd_ = end;
    previousWasPrimary_ = primary;
  };
  if (words_.empty() || !coveredEnd_) {
    words_ = incoming;
    finish();
    return;
  }
  const double covered = *coveredEnd_;
  // A window that reaches no further than the covered end adds nothing, and the state stays
  // untouched.
  if (end <= covered) return;

  Preference preference = Preference::neither;
  // The middle of the overlap: start 8 and covered end 10 give 9.
  double boundary = (start + covered) / 2;
  bool protect = false;
  // An unset optional equals neither true nor false, so windows of unknown kind keep the middle
  // boundary and no preference.
  if (previousWasPrimary_ == true && primary == false) {
    preference = Preference::earlier;
    // Favours the primary words already held by cutting late, at the end of the last one, but no
    // later than edgeContext_ before the covered end.
    boundary = std::min(cutEndOf(words_.back()), covered - edgeContext_);
    protect = true;
  } else if (previousWasPrimary_ == false && primary == true) {
    preference = Preference::later;
    // Favours the incoming primary window by cutting as early as its first word, yet not before
    // the window starts.
    boundary = std::max(start, cutStartOf(incoming.front()));
  }

  std::vector<AnchorWord> olds, news;
  for (int64_t i = 0; i < static_cast<int64_t>(words_.size()); ++i)
    if (midpointOf(words_[i]) >= start - kAnchorMargin)
      olds.push_back({i, anchorKey(words_[i].value.word), midpointOf(words_[i])});
  for (int64_t i = 0; i < static_cast<int64_t>(incoming.size()); ++i)
    if (midpointOf(incoming[i]) <= covered + kAnchorMargin)
      news.push_back({i, anchorKey(incoming[i].value.word), midpointOf(incoming[i])});
  // One side has no words near the overlap, so there is nothing to align or repeat and the lists
  // are simply joined.
  if (olds.empty() || news.empty()) {
    words_.insert(words_.end(), incoming.begin(), incoming.end());
    finish();
    return;
  }
  const int64_t overlapStart = olds.front().index;

  // Alignment of the two anchor lists, weighting matches by how close in time they are.
  const size_t m = olds.size(), n = news.size();
  // grid[i][k] holds the best alignment of the first i held and first k incoming words. Row and
  // column 0 stay empty with Step::none, which ends the walk back.
  std::vector<std::vector<Cell>> grid(m + 1, std::vector<Cell>(n + 1));
  for (size_t i = 1; i <= m; ++i)
    for (size_t k = 1; k <= n; ++k) {
      const Cell& up = grid[i - 1][k];
      const Cell& left = grid[i][k - 1];
      Cell choice = better(left, up) ? left : up;
      choice.step = better(left, up) ? Step::left : Step::up;
      const AnchorWord& o = olds[i - 1];
      const AnchorWord& w = news[k - 1];
      const double distance = std::abs(o.midpoint - w.midpoint);
      // Words of punctuation alone can have an empty key; they must not match one another.
      if (!o.key.empty() && o.key == w.key && distance < kMatchDistance) {
        const Cell& diagonal = grid[i - 1][k - 1];
        Cell candidate{diagonal.weight + 1 - distance / kMatchDistance, diagonal.count + 1, diagonal.error + distance,
                       Step::match};
        if (better(candidate, choice)) choice = candidate;
      }
      grid[i][k] = choice;
    }
  std::vector<Pair> pairs;
  for (size_t i = m, k = n; i > 0 && k > 0;) {
    const Step step = grid[i][k].step;
    if (step == Step::match) {
      pairs.push_back({olds[i - 1].index, news[k - 1].index});
      --i, --k;
    } else if (step == Step::up) {
      --i;
    } else if (step == Step::left) {
      --k;
    } else {
      break;
    }
  }
  // The walk back finds the last pair first; reversed, the pairs run forward and the earlier one
  // wins an equal distance below.
  std::reverse(pairs.begin(), pairs.end());

  const bool accepted =
      grid[m][n].weight >= kAcceptWeight &&
      (pairs.size() >= 2 ||
       (pairs.size() == 1 &&
        platform::text::userCharacters(anchorKey(words_[pairs[0].oldIndex].value.word)).size() > kSinglePairKeyLength));
  if (accepted) {
    const Pair* cut = nullptr;
    double nearest = 0;
    for (const auto& p : pairs) {
      if (!preservesPrimaryWords(p, pairs, incoming, boundary, preference, overlapStart)) continue;
      const double mid = (midpointOf(words_[p.oldIndex]) + midpointOf(incoming[p.newIndex])) / 2;
      const double distance = std::abs(mid - boundary);
      if (!cut || distance < nearest) cut = &p, nearest = distance;
    }
    if (cut) {
      // The matched word is taken from the held side and its twin skipped: "the cat sat" and "cat
      // sat down" cut at "cat" give "the cat" + "sat down".
      std::vector<ParakeetDecodedWord> merged(words_.begin(), words_.begin() + cut->oldIndex + 1);
      merged.insert(merged.end(), incoming.begin() + cut->newIndex + 1, incoming.end());
      words_ = std::move(merged);
      finish();
      return;
    }
  }

  // Cut by time.
  std::vector<ParakeetDecodedWord> kept;
  for (const auto& w : words_)
    if (midpointOf(w) < boundary) kept.push_back(w);
  if (protect && !kept.empty()) {
    const ParakeetDecodedWord& last = kept.back();
    const ParakeetDecodedWord* next = nullptr;
    for (const auto& w : incoming)
      if (midpointOf(w) >= boundary) {
        next = &w;
        break;
      }
    // Unless the next incoming word is strictly more confident, the boundary moves to the end of
    // the last kept word. With boundary 9.0, a last word ending at 9.2 and a weaker word centred
    // on 9.1, the boundary becomes 9.2 and the weaker word is dropped.
    if (!next || !(next->value.confidence > last.value.confidence))
      boundary = std::max(boundary, std::min(cutEndOf(last), covered));
  }
  for (const auto& w : incoming)
    if (midpointOf(w) >= boundary) kept.push_back(w);
  words_ = std::move(kept);
  finish();
}

std::vector<ParakeetDecodedWord> ParakeetWindowStitcher::finalized(double audioDuration) const {
  std::vector<ParakeetDecodedWord> out;
  double floor = 0;
  for (const auto& w : words_) {
    ParakeetDecodedWord f = w;
    const double s = std::min(std::max(w.value.startTime.value_or(0.0), floor), audioDuration);
    const double e = std::min(std::max(w.value.endTime.value_or(s), s), audioDuration);
    f.value.startTime = s;
    f.value.endTime = e;
    out.push_back(std::move(f));
    // The floor is the previous start, not its end, so words may still overlap: starts 2.0 and 1.8
    // become 2.0 and 2.0.
    floor = s;
  }
  return out;
}

}  // namespace parakeet
