#include "Flux2Core/Loading/Flux2DownloadError.h"

#include "Flux2Core/Utils/ByteCount.h"

namespace flux2 {

std::string firstThreeNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 3; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

using K = Flux2DownloadError::Kind;

Flux2DownloadError Flux2DownloadError::modelNotFound(std::string text) {
  std::string m = "Model not found: " + text;
  return {K::modelNotFound, std::move(text), {}, {}, std::move(m)};
}

Flux2DownloadError Flux2DownloadError::downloadFailed(std::string text, int httpStatus) {
  std::string m = "Download failed: " + text;
  Flux2DownloadError e{K::downloadFailed, std::move(text), {}, {}, std::move(m)};
  e.httpStatus_ = httpStatus;
  return e;
}

Flux2DownloadError Flux2DownloadError::verificationFailed(std::vector<std::string> missing) {
  std::string m = "Verification failed, missing files: " + joined(missing);
  return {K::verificationFailed, {}, {}, std::move(missing), std::move(m)};
}

Flux2DownloadError Flux2DownloadError::insufficientSpace(int64_t needed, int64_t available) {
  return {K::insufficientSpace,
          {},
          {},
          {},
          "Insufficient disk space: need " + formatByteCount(needed) + ", have " + formatByteCount(available)};
}

Flux2DownloadError Flux2DownloadError::invalidPathOverride(std::string location) {
  std::string m = "A path override must be a file URL, got: " + location;
  return {K::invalidPathOverride, std::move(location), {}, {}, std::move(m)};
}

Flux2DownloadError Flux2DownloadError::deletionRefusedForOverride(std::string name) {
  std::string m = name +
                  " has a path override and was not deleted \u2014 that location may be its only copy (e.g. an "
                  "external disk). Clear the override or remove the files manually.";
  return {K::deletionRefusedForOverride, std::move(name), {}, {}, std::move(m)};
}

Flux2DownloadError Flux2DownloadError::deletionRefusedForRelocatedWeights(std::string name, std::string path) {
  std::string m = name + " at " + path +
                  " has weight files that are symlinks to another disk and was not deleted \u2014 the external copy "
                  "may not exist anywhere else. Remove the files manually if you're sure.";
  return {K::deletionRefusedForRelocatedWeights, std::move(name), std::move(path), {}, std::move(m)};
}

Flux2DownloadError Flux2DownloadError::destinationVolumeUnavailable(std::string name, std::string path) {
  std::string m = name + "'s directory (" + path +
                  ") is on a volume that isn't mounted \u2014 connect the external disk and retry.";
  return {K::destinationVolumeUnavailable, std::move(name), std::move(path), {}, std::move(m)};
}

Flux2DownloadError Flux2DownloadError::weightsUnreachable(std::string name, std::string path,
                                                          std::vector<std::string> files) {
  std::string m = name + " at " + path + " has weight files that are symlinks to a disk that isn't connected (" +
                  firstThreeNames(files) +
                  ") \u2014 connect it and retry; re-downloading would silently undo the relocation.";
  return {K::weightsUnreachable, std::move(name), std::move(path), std::move(files), std::move(m)};
}

Flux2DownloadError Flux2DownloadError::weightsRelocated(std::string name, std::string path,
                                                        std::vector<std::string> missing) {
  std::string m = name + " at " + path + " holds relocated weight files (symlinks) but is incomplete (" +
                  firstThreeNames(missing) +
                  ") \u2014 restore the missing files at the relocation target; downloading here would replace the "
                  "live links with local copies.";
  return {K::weightsRelocated, std::move(name), std::move(path), std::move(missing), std::move(m)};
}

Flux2DownloadError Flux2DownloadError::destinationUnreadable(std::string name, std::string path) {
  std::string m = name + "'s directory (" + path +
                  ") exists but can't be listed \u2014 under App Sandbox it must lie inside an active "
                  "security-scoped resource.";
  return {K::destinationUnreadable, std::move(name), std::move(path), {}, std::move(m)};
}

Flux2DownloadError Flux2DownloadError::destinationNotWritable(std::string name, std::string path) {
  std::string m = name + "'s directory (" + path + ") is not writable \u2014 is the volume mounted read-only?";
  return {K::destinationNotWritable, std::move(name), std::move(path), {}, std::move(m)};
}

}  // namespace flux2
