#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace svaudio {

// Half-open ranges [start, end) of sample indices.
using Window = std::pair<size_t, size_t>;

// Cuts audio into windows of at most `seconds` (more than 3), each but the last ending in the
// middle of the quietest 100 ms frame of its last 3 seconds. Covers the input without gaps.
std::vector<Window> windows(const std::vector<float>& samples, int rate, double seconds);

}  // namespace svaudio
