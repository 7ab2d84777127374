#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace fluxtext {

// The settings of the shared model-hub client of the text encoders: where it stores a
// repository (downloadBase/models/org/name) and which hub it asks. Copied by each download.
struct TextEncoderHubApi {
  std::filesystem::path downloadBase;
  std::string endpoint;

  std::filesystem::path repoFolder(const std::string& repoId) const;
};

TextEncoderHubApi makeTextEncoderHubApi();
// The current shared client, created on first use.
TextEncoderHubApi sharedTextEncoderHubApi();

}  // namespace fluxtext
