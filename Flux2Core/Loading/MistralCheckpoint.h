#pragma once

#include <functional>
#include <string>

#include "Flux2Core/Configuration/Quantization.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "FluxTextEncoders/FluxTextEncoders.h"

namespace flux2 {

// The Mistral Small 3.2 checkpoint of a text-encoder quantization (the same four in the same order).
inline fluxtext::ModelVariant mistralCheckpoint(MistralQuantization q) {
  static const fluxtext::ModelVariant::Value variants[] = {
      fluxtext::ModelVariant::bf16, fluxtext::ModelVariant::mlx8bit, fluxtext::ModelVariant::mlx6bit,
      fluxtext::ModelVariant::mlx4bit};
  return variants[static_cast<int>(static_cast<MistralQuantization::Value>(q))];
}

// Loads the shared object's Mistral model from the folder, or else the checkpoint of the
// quantization (found on disk or fetched, download progress logged; `shouldAbort` stops a fetch).
inline void loadMistral(MistralQuantization q, const std::optional<std::filesystem::path>& folder,
                        const std::function<bool()>& shouldAbort = {}) {
  auto& encoders = fluxtext::FluxTextEncoders::shared();
  if (folder) {
    encoders.loadModel(folder->string());
    return;
  }
  encoders.loadModel(
      mistralCheckpoint(q), std::nullopt,
      [](double fraction, const std::string& message) {
        Flux2Debug::info("Download: " + std::to_string(static_cast<int>(fraction * 100)) + "% - " + message);
      },
      shouldAbort);
}

}  // namespace flux2
