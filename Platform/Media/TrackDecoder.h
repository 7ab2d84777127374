#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::media {

// Decodes the first audio track of any media file to mono 32-bit floats at `rate`, averaging the
// channels, and stops decoding as soon as `maxSamples` samples are collected. Throws MediaFailure
// (noAudioTrack when the file holds no audio stream).
std::vector<float> decodeMonoTrack(const std::string& path, int rate, int64_t maxSamples);

}  // namespace platform::media
