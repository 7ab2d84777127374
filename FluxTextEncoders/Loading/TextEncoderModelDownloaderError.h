#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "FluxTextEncoders/FluxEncoderError.h"

namespace fluxtext {

// Why a text-encoder checkpoint could not be fetched: each case makes a FluxEncoderError of its
// kind, with the folder and the file names it names.
struct TextEncoderModelDownloaderError {
  static FluxEncoderError downloadFailed(const std::string& text);
  static FluxEncoderError weightsRelocated(const std::filesystem::path& folder, std::vector<std::string> names);
  static FluxEncoderError weightsUnreachable(const std::filesystem::path& folder, std::vector<std::string> names);
  static FluxEncoderError destinationUnreadable(const std::filesystem::path& folder);
  static FluxEncoderError destinationVolumeUnavailable(const std::filesystem::path& folder);
  // The payload-free cases: modelNotFound, qwen3ModelNotFound, qwen3VLModelNotFound,
  // qwen35ModelNotFound, invalidToken.
  static FluxEncoderError simple(FluxEncoderError::Kind kind);

 private:
  static FluxEncoderError make(FluxEncoderError::Kind kind, const std::filesystem::path& folder,
                               std::vector<std::string> names, std::string description);
};

}  // namespace fluxtext
