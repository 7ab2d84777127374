#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace audio {

// Canonical 44-byte-header RIFF WAV files of 16-bit signed PCM, mono or two channels, built in
// memory and written in one go.
struct WAVWriter {
  // The whole file's bytes. Throws std::length_error when a header field would not fit in 32 bits.
  static std::vector<unsigned char> encode(const std::vector<float>& samples, int64_t sampleRate);
  static std::vector<unsigned char> encodeStereo(const std::vector<float>& left, const std::vector<float>& right,
                                                 int64_t sampleRate);

  // Creates or replaces the file; throws std::system_error when it cannot be written.
  static void write(const std::vector<float>& samples, int64_t sampleRate, const std::string& path);
  static void writeStereo(const std::vector<float>& left, const std::vector<float>& right, int64_t sampleRate,
                          const std::string& path);

  // The stored 16-bit value of one sample: clipped to [-1, 1], scaled by 32767, truncated; NaN
  // gives 32767.
  static int16_t convert(float sample) {
    const float v = sample < 1.0f ? (sample > -1.0f ? sample : -1.0f) * 32767.0f : 32767.0f;
    return static_cast<int16_t>(v);
  }
};

}  // namespace audio
