#include "FluxTextEncoders/Loading/TextEncoderModelDownloaderError.h"

namespace fluxtext {

namespace {

std::string firstThree(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 3; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

using E = TextEncoderModelDownloaderError;

E E::downloadFailed(const std::string& text) { return E(Kind::downloadFailed, {}, {}, "Download failed: " + text); }

E E::weightsRelocated(const std::filesystem::path& folder, std::vector<std::string> names) {
  std::string d = folder.string() + " holds relocated weight files (symlinks) but is incomplete (" + firstThree(names) +
                  ") \u2014 restore the missing shards at the relocation target; downloading here would replace the "
                  "live links with local copies.";
  return E(Kind::weightsRelocated, folder, std::move(names), std::move(d));
}

E E::weightsUnreachable(const std::filesystem::path& folder, std::vector<std::string> names) {
  std::string d = folder.string() + " has weight files that are symlinks to a disk that isn't connected (" +
                  firstThree(names) +
                  ") \u2014 connect it and retry; downloading here would replace the links with local copies.";
  return E(Kind::weightsUnreachable, folder, std::move(names), std::move(d));
}

E E::destinationUnreadable(const std::filesystem::path& folder) {
  return E(Kind::destinationUnreadable, folder, {},
           folder.string() +
               " exists but can't be listed \u2014 under App Sandbox it must lie inside an active security-scoped "
               "resource.");
}

E E::destinationVolumeUnavailable(const std::filesystem::path& folder) {
  return E(Kind::destinationVolumeUnavailable, folder, {},
           folder.string() + " is on a volume that isn't mounted \u2014 connect the external disk and retry.");
}

E E::simple(Kind kind) {
  switch (kind) {
    case Kind::modelNotFound:
      return E(kind, {}, {}, "Model not found");
    case Kind::qwen3ModelNotFound:
      return E(kind, {}, {}, "Qwen3 model not found");
    case Kind::qwen3VLModelNotFound:
      return E(kind, {}, {}, "Qwen3-VL model not found");
    case Kind::qwen35ModelNotFound:
      return E(kind, {}, {}, "Qwen3.5 model not found");
    case Kind::invalidToken:
      return E(kind, {}, {}, "Invalid HuggingFace token");
    default:
      return downloadFailed("");
  }
}

}  // namespace fluxtext
