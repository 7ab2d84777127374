#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Flux2Core/Utils/Flux2Error.h"

namespace flux2 {

// The cases of reading and matching transformer and VAE weight files: each makes a Flux2Error of
// its kind, with the path, text or key as its detail.
struct Flux2WeightLoaderError {
  static Flux2Error noWeightsFound(std::string path);
  static Flux2Error weightMismatch(std::string text);
  static Flux2Error fileNotFound(std::string path);
  static Flux2Error incompatibleShape(std::vector<int64_t> expected, std::vector<int64_t> got, std::string key);

 private:
  static Flux2Error make(Flux2Error::Kind kind, std::string message, std::string text);
};

}  // namespace flux2
