#pragma once

#include <vector>

#include "Platform/Text/Base64.h"

namespace svaudio {

using platform::text::decodeBase64;

// Signed 16-bit little-endian samples scaled by 2^-15; an odd last byte is ignored.
std::vector<float> pcm16ToFloat(const std::vector<unsigned char>& bytes);

}  // namespace svaudio
