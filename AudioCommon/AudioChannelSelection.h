#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace audio {

// Which channels of a file make up the mono signal.
class AudioChannelSelection {
 public:
  enum class Case { select, mixAll, first };

  static AudioChannelSelection select(std::vector<int64_t> channels) { return {Case::select, std::move(channels)}; }
  static AudioChannelSelection mixAll() { return {Case::mixAll, {}}; }
  static AudioChannelSelection first() { return {Case::first, {}}; }

  Case kind() const { return kind_; }
  const std::vector<int64_t>& channels() const { return channels_; }
  bool operator==(const AudioChannelSelection&) const = default;

  // The channel indices to combine, in order, without repeats. Throws
  // AudioLoadError::invalidChannelSelection for an empty list or an index outside the file.
  std::vector<int64_t> resolve(int64_t channelCount) const;

 private:
  AudioChannelSelection(Case kind, std::vector<int64_t> channels) : kind_(kind), channels_(std::move(channels)) {}
  Case kind_;
  std::vector<int64_t> channels_;
};

// Combines the resolved channels into one: a single channel is copied, k channels are summed with
// the weight 1/k (computed once in single precision).
std::vector<float> combineChannels(const std::vector<std::vector<float>>& channels,
                                   const std::vector<int64_t>& selected, size_t frames);

}  // namespace audio
