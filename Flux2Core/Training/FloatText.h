#pragma once

#include <string>

namespace flux2 {

// How single-precision values are shown in training texts (error messages, configuration
// hashes, YAML): the shortest decimal that reads back as the same float, in plain notation with
// at least one fraction digit from 0.0001 to 2^24 (16.0, 0.5, 0.0001), otherwise exponential with
// a signed exponent of at least two digits (1e-05, 3.5e-06, 1.6777218e+07); inf, -inf and nan.
struct FloatText {
  static std::string describe(float value);
};

}  // namespace flux2
