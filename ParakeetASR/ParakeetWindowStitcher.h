#pragma once
// Merges the timed words of overlapping windows: aligns the words of the overlap by normalised
// text and time, cuts at an aligned pair near the middle of the overlap, refuses cuts that would
// drop words of a primary window the other window does not repeat, and otherwise cuts by time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ParakeetASR/ParakeetVocabulary.h"

namespace parakeet {

class ParakeetWindowStitcher {
 public:
  // edgeContext: seconds kept before the covered end when a half-way window follows a primary one.
  explicit ParakeetWindowStitcher(double edgeContext) : edgeContext_(edgeContext) {}

  // Words of one window in time order, its start and end time (seconds) and whether it is primary.
  void append(const std::vector<ParakeetDecodedWord>& incoming, double start, double end, std::optional<bool> primary);
  // Word times made monotonic (starts never go back) and clamped to [0, audioDuration].
  std::vector<ParakeetDecodedWord> finalized(double audioDuration) const;

  const std::vector<ParakeetDecodedWord>& words() const { return words_; }
  std::optional<double> coveredEnd() const { return coveredEnd_; }
  std::optional<bool> previousWasPrimary() const { return previousWasPrimary_; }

  // Lower-cased, composed, curly quotes and dashes made plain, punctuation and blanks trimmed.
  static std::string anchorKey(const std::string& word);

 private:
  enum class Preference { earlier, later, neither };
  struct AnchorWord {
    int64_t index;
    std::string key;
    double midpoint;
  };
  struct Pair {
    int64_t oldIndex, newIndex;
  };
  bool preservesPrimaryWords(const Pair& pair, const std::vector<Pair>& pairs,
                             const std::vector<ParakeetDecodedWord>& incoming, double boundary, Preference preference,
                             int64_t overlapStart) const;

  std::vector<ParakeetDecodedWord> words_;
  std::optional<double> coveredEnd_;
  std::optional<bool> previousWasPrimary_;
  double edgeContext_;
};

}  // namespace parakeet
