#pragma once

#include <filesystem>
#include <optional>

namespace flux2 {

// Points every lookup of the FLUX.2 library at one models folder, where the parts are found or
// fetched to: the model store's (ModelRegistry, Flux2ModelDownloader) and the text encoders'
// (fluxtext::TextEncoderModelDownloader, whose hub client is set up again). Absent: each goes back
// to its own default. Process-wide; a host calls it once, before the first lookup.
void setModelsDirectory(const std::optional<std::filesystem::path>& folder);

}  // namespace flux2
