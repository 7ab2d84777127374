#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Flux2Core/Utils/Flux2Error.h"

namespace flux2 {

// The cases of the FLUX.2 model store and its hub download: each makes a Flux2Error of its kind,
// with the text, location or display name as its detail.
struct Flux2DownloadError {
  static Flux2Error modelNotFound(std::string text);
  // `httpStatus` is 0 when the failure carries none.
  static Flux2Error downloadFailed(std::string text, int httpStatus = 0);
  static Flux2Error verificationFailed(std::vector<std::string> missing);
  static Flux2Error insufficientSpace(int64_t needed, int64_t available);
  static Flux2Error invalidPathOverride(std::string location);
  static Flux2Error deletionRefusedForOverride(std::string name);
  static Flux2Error deletionRefusedForRelocatedWeights(std::string name, std::string path);
  static Flux2Error destinationVolumeUnavailable(std::string name, std::string path);
  static Flux2Error weightsUnreachable(std::string name, std::string path, std::vector<std::string> files);
  static Flux2Error weightsRelocated(std::string name, std::string path, std::vector<std::string> missing);
  static Flux2Error destinationUnreadable(std::string name, std::string path);
  static Flux2Error destinationNotWritable(std::string name, std::string path);

 private:
  static Flux2Error make(Flux2Error::Kind kind, std::string message, std::string text, std::string path = {},
                         std::vector<std::string> names = {});
};

// At most the first three names, joined with ", ".
std::string firstThreeNames(const std::vector<std::string>& names);

}  // namespace flux2
