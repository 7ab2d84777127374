/*
 * Passes one folder choice on to the two separate stores that look up models.
 */
#include "Flux2Core/Loading/ModelsDirectory.h"

#include "Flux2Core/Configuration/ModelRegistry.h"
#include "FluxTextEncoders/Loading/TextEncoderModelDownloader.h"

namespace flux2 {

void setModelsDirectory(const std::optional<std::filesystem::path>& folder) {
  ModelRegistry::setCustomModelsDirectory(folder);
  fluxtext::TextEncoderModelDownloader::setCustomModelsDirectory(folder);
  // Comes last, so the client is set up after the folder has changed.
  fluxtext::TextEncoderModelDownloader::reconfigureHubApi();
}

}  // namespace flux2
