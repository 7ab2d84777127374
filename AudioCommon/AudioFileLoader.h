#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AudioCommon/AudioChannelSelection.h"
#include "AudioCommon/ResampleQuality.h"

namespace audio {

class AudioFileStream;
struct AudioFileStreamOptions;

// Turns audio files into float samples at a wanted rate and resamples sample arrays. Loading errors
// of the media layer (platform::media::MediaFailure) and of file reading pass through unchanged.
struct AudioFileLoader {
  // Mono samples at targetSampleRate. With maxSamples, decoding stops once enough of the file has
  // been read to give that many output samples, and the result is cut to at most maxSamples.
  static std::vector<float> load(const std::string& path, int64_t targetSampleRate, ResampleQuality quality,
                                 const AudioChannelSelection& channelSelection,
                                 std::optional<int64_t> maxSamples = std::nullopt);
  // Exactly two channels, left and right (right copies left for a mono file).
  static std::vector<std::vector<float>> loadStereo(const std::string& path, int64_t targetSampleRate,
                                                    ResampleQuality quality);
  // A self-contained reader of 16-bit PCM RIFF/WAVE files; no resampling.
  static std::pair<std::vector<float>, int64_t> loadWAV(const std::string& path,
                                                        const AudioChannelSelection& channelSelection);

  // Band-limited resampling to exactly round(n * to / from) samples. Never fails: any failure
  // gives the input back unchanged.
  static std::vector<float> resample(const std::vector<float>& samples, int64_t from, int64_t to,
                                     ResampleQuality quality);
  static std::vector<std::vector<float>> resampleStereo(const std::vector<std::vector<float>>& channels, int64_t from,
                                                        int64_t to, ResampleQuality quality);

  static AudioFileStream stream(const std::string& path, const AudioFileStreamOptions& options);
};

}  // namespace audio
