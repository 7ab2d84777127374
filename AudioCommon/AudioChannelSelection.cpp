/*
 * Turns a channel choice into checked indices and mixes those channels to mono. resolve runs
 * first, and combineChannels relies on its result: a non-empty list whose indices all lie within
 * the file. Each selected channel must also hold at least `frames` samples.
 */
#include "AudioCommon/AudioChannelSelection.h"

#include <algorithm>

#include "AudioCommon/AudioLoadError.h"

namespace audio {

std::vector<int64_t> AudioChannelSelection::resolve(int64_t channelCount) const {
  std::vector<int64_t> candidates;
  switch (kind_) {
    case Case::mixAll:
      for (int64_t c = 0; c < channelCount; ++c) candidates.push_back(c);
      break;
    case Case::first:
      candidates.push_back(0);
      break;
    case Case::select:
      candidates = channels_;
      break;
  }
  if (candidates.empty()) throw AudioLoadError::invalidChannelSelection(candidates, channelCount);
  std::vector<int64_t> unique;
  // Keeps the first occurrence, so {1, 0, 1} becomes {1, 0}; a repeat would otherwise count twice
  // in the mix and shrink the 1/k weight.
  for (int64_t c : candidates)
    if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(c);
  // The error carries the list as requested, repeats included. For `first`, this check is what
  // rejects a file with zero channels.
  for (int64_t c : unique)
    if (c < 0 || c >= channelCount) throw AudioLoadError::invalidChannelSelection(candidates, channelCount);
  return unique;
}

std::vector<float> combineChannels(const std::vector<std::vector<float>>& channels,
                                   const std::vector<int64_t>& selected, size_t frames) {
  if (selected.size() == 1) {
    const auto& only = channels[static_cast<size_t>(selected[0])];
    return std::vector<float>(only.begin(), only.begin() + static_cast<std::ptrdiff_t>(frames));
  }
  std::vector<float> out(frames, 0.0f);
  const float weight = 1.0f / static_cast<float>(selected.size());
  for (int64_t c : selected) {
    const float* in = channels[static_cast<size_t>(c)].data();
    for (size_t i = 0; i < frames; ++i) {
      const float product = in[i] * weight;  // kept apart: no fused multiply-add
      out[i] = out[i] + product;
    }
  }
  return out;
}

}  // namespace audio
