/*
 * Builds the FluxEncoderError values that text encoder downloads report. The factories choose a
 * kind and write the message for the user, and make() joins these with the folder and file names
 * as separate values. A caller can thus act on the kind and the names without parsing the text.
 * Nothing is thrown here; the error is handed back as a return value.
 */
#include "FluxTextEncoders/Loading/TextEncoderModelDownloaderError.h"

namespace fluxtext {

namespace {

// Keeps the message short: five names a to e give "a, b, c", with no sign that more follow. An
// empty list gives an empty string.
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

FluxEncoderError E::make(FluxEncoderError::Kind kind, const std::filesystem::path& folder,
                         std::vector<std::string> names, std::string description) {
  return {kind, std::move(description), FluxEncoderError::Values{{}, folder, std::move(names)}};
}

FluxEncoderError E::downloadFailed(const std::string& text) {
  return make(FluxEncoderError::Kind::downloadFailed, {}, {}, "Download failed: " + text);
}

FluxEncoderError E::weightsRelocated(const std::filesystem::path& folder, std::vector<std::string> names) {
  // The text has to be built before names is moved into make(), since the contents of a moved-from
  // list can't be relied on. The error still carries the full list, not just the three names
  // shown.
  std::string d = folder.string() + " holds relocated weight files (symlinks) but is incomplete (" + firstThree(names) +
                  ") \u2014 restore the missing shards at the relocation target; downloading here would replace the "
                  "live links with local copies.";
  return make(FluxEncoderError::Kind::weightsRelocated, folder, std::move(names), std::move(d));
}

FluxEncoderError E::weightsUnreachable(const std::filesystem::path& folder, std::vector<std::string> names) {
  // Here too the message reads names first and the move comes last.
  std::string d = folder.string() + " has weight files that are symlinks to a disk that isn't connected (" +
                  firstThree(names) +
                  ") \u2014 connect it and retry; downloading here would replace the links with local copies.";
  return make(FluxEncoderError::Kind::weightsUnreachable, folder, std::move(names), std::move(d));
}

FluxEncoderError E::destinationUnreadable(const std::filesystem::path& folder) {
  return make(FluxEncoderError::Kind::destinationUnreadable, folder, {},
              folder.string() +
                  " exists but can't be listed \u2014 under App Sandbox it must lie inside an active security-scoped "
                  "resource.");
}

FluxEncoderError E::destinationVolumeUnavailable(const std::filesystem::path& folder) {
  return make(FluxEncoderError::Kind::destinationVolumeUnavailable, folder, {},
              folder.string() + " is on a volume that isn't mounted \u2014 connect the external disk and retry.");
}

// Serves the kinds whose message needs neither folder nor names. A kind outside the listed cases
// comes back as downloadFailed, not as itself, so the kinds about a folder have to go through
// their own factories.
FluxEncoderError E::simple(FluxEncoderError::Kind kind) {
  switch (kind) {
    case FluxEncoderError::Kind::modelNotFound:
      return make(kind, {}, {}, "Model not found");
    case FluxEncoderError::Kind::qwen3ModelNotFound:
      return make(kind, {}, {}, "Qwen3 model not found");
    case FluxEncoderError::Kind::qwen3VLModelNotFound:
      return make(kind, {}, {}, "Qwen3-VL model not found");
    case FluxEncoderError::Kind::qwen35ModelNotFound:
      return make(kind, {}, {}, "Qwen3.5 model not found");
    case FluxEncoderError::Kind::invalidToken:
      return make(kind, {}, {}, "Invalid HuggingFace token");
    default:
      return downloadFailed("");
  }
}

}  // namespace fluxtext
