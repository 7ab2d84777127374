/*
 * Builds the error values of the model store and its download, pairing a readable message with the
 * raw values it was made from. Each factory words its message first, then hands it with the kind
 * and the values to one shared helper that fills in the error. The values travel separately so
 * that a handler can read a name, a path or a file list without parsing the message. Nothing is
 * thrown here; the caller decides whether to throw the result or only show its description.
 */
#include "Flux2Core/Loading/Flux2DownloadError.h"

#include "Flux2Core/Utils/ByteCount.h"

namespace flux2 {

// Gives no sign that names were left out: five names yield "a, b, c". The callers below therefore
// also store the full list in the error's names. An empty list yields an empty string.
std::string firstThreeNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 3; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

namespace {

// Unlike firstThreeNames this has no limit, so a long list makes an equally long message.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

using K = Flux2Error::Kind;

Flux2Error Flux2DownloadError::make(K kind, std::string message, std::string text, std::string path,
                                    std::vector<std::string> names) {
  // Only detail, path and names are set here; an argument the factory leaves out arrives as an
  // empty string or list.
  Flux2Error::Values values;
  values.detail = std::move(text);
  values.path = std::move(path);
  values.names = std::move(names);
  return {kind, std::move(message), std::move(values)};
}

Flux2Error Flux2DownloadError::modelNotFound(std::string text) {
  // The message has to be finished in its own statement, because the next one moves text away. The
  // other factories that reuse their arguments keep the same order.
  std::string m = "Model not found: " + text;
  return make(K::modelNotFound, std::move(m), std::move(text));
}

Flux2Error Flux2DownloadError::downloadFailed(std::string text, int httpStatus) {
  std::string m = "Download failed: " + text;
  Flux2Error e = make(K::downloadFailed, std::move(m), std::move(text));
  // make takes no status, so it is written into the finished error.
  e.values_.httpStatus = httpStatus;
  return e;
}

Flux2Error Flux2DownloadError::verificationFailed(std::vector<std::string> missing) {
  std::string m = "Verification failed, missing files: " + joined(missing);
  // The two empty arguments stand for text and path, so that the list lands in names.
  return make(K::verificationFailed, std::move(m), {}, {}, std::move(missing));
}

Flux2Error Flux2DownloadError::insufficientSpace(int64_t needed, int64_t available) {
  // Both amounts appear only as formatted text in the message; detail, path and names stay empty.
  return make(K::insufficientSpace,
              "Insufficient disk space: need " + formatByteCount(needed) + ", have " + formatByteCount(available), {});
}

Flux2Error Flux2DownloadError::invalidPathOverride(std::string location) {
  std::string m = "A path override must be a file URL, got: " + location;
  return make(K::invalidPathOverride, std::move(m), std::move(location));
}

Flux2Error Flux2DownloadError::deletionRefusedForOverride(std::string name) {
  std::string m = name +
                  " has a path override and was not deleted \u2014 that location may be its only copy (e.g. an "
                  "external disk). Clear the override or remove the files manually.";
  return make(K::deletionRefusedForOverride, std::move(m), std::move(name));
}

Flux2Error Flux2DownloadError::deletionRefusedForRelocatedWeights(std::string name, std::string path) {
  std::string m = name + " at " + path +
                  " has weight files that are symlinks to another disk and was not deleted \u2014 the external copy "
                  "may not exist anywhere else. Remove the files manually if you're sure.";
  return make(K::deletionRefusedForRelocatedWeights, std::move(m), std::move(name), std::move(path));
}

Flux2Error Flux2DownloadError::destinationVolumeUnavailable(std::string name, std::string path) {
  std::string m = name + "'s directory (" + path +
                  ") is on a volume that isn't mounted \u2014 connect the external disk and retry.";
  return make(K::destinationVolumeUnavailable, std::move(m), std::move(name), std::move(path));
}

Flux2Error Flux2DownloadError::weightsUnreachable(std::string name, std::string path, std::vector<std::string> files) {
  // With five files the message shows three, while names receives all five. The message must be
  // built before files is moved.
  std::string m = name + " at " + path + " has weight files that are symlinks to a disk that isn't connected (" +
                  firstThreeNames(files) +
                  ") \u2014 connect it and retry; re-downloading would silently undo the relocation.";
  return make(K::weightsUnreachable, std::move(m), std::move(name), std::move(path), std::move(files));
}

Flux2Error Flux2DownloadError::weightsRelocated(std::string name, std::string path, std::vector<std::string> missing) {
  std::string m = name + " at " + path + " holds relocated weight files (symlinks) but is incomplete (" +
                  firstThreeNames(missing) +
                  ") \u2014 restore the missing files at the relocation target; downloading here would replace the "
                  "live links with local copies.";
  return make(K::weightsRelocated, std::move(m), std::move(name), std::move(path), std::move(missing));
}

Flux2Error Flux2DownloadError::destinationUnreadable(std::string name, std::string path) {
  std::string m = name + "'s directory (" + path +
                  ") exists but can't be listed \u2014 under App Sandbox it must lie inside an active "
                  "security-scoped resource.";
  return make(K::destinationUnreadable, std::move(m), std::move(name), std::move(path));
}

Flux2Error Flux2DownloadError::destinationNotWritable(std::string name, std::string path) {
  std::string m = name + "'s directory (" + path + ") is not writable \u2014 is the volume mounted read-only?";
  return make(K::destinationNotWritable, std::move(m), std::move(name), std::move(path));
}

}  // namespace flux2
