#pragma once

#include <string>
#include <vector>

namespace svaudio {

// The samples without leading and trailing silence (10 ms frames whose peak is below 0.01),
// keeping a 20 ms margin on both sides.
std::vector<float> trimSilence(const std::vector<float>& samples, int rate);

// Character error rate in [0, 1] of a recognised text against the expected one, over lowercased
// letters, marks and decimal digits only.
double charError(const std::string& expected, const std::string& heard);

}  // namespace svaudio
