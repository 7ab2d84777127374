/*
 * Converts little-endian 16-bit PCM bytes to floats from -1 to just under 1, ignoring an odd last
 * byte.
 */
#include "sv-audio/Engine/Base64.h"

#include <cstdint>

namespace svaudio {

std::vector<float> pcm16ToFloat(const std::vector<unsigned char>& bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int16_t s = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    out[i] = static_cast<float>(s) * (1.0f / 32768.0f);
  }
  return out;
}

}  // namespace svaudio
