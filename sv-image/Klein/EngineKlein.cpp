// The klein family's set-up: the configuration mapped onto the FLUX.2 catalogue, the pipeline
// built with its memory options, and a refusal when the transformer or the VAE is absent.
#include <filesystem>

#include "Flux2Core/Configuration/ModelRegistry.h"
#include "Flux2Core/Loading/Flux2ModelDownloader.h"
#include "Flux2Core/Loading/ModelsDirectory.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Flux2Core/VAE/VAETiling.h"
#include "Platform/Logging/DiagnosticWriter.h"
#include "Tensor/Threads.h"
#include "sv-image/Engine.h"
#include "sv-image/EngineError.h"
#include "sv-image/FailureText.h"
#include "sv-image/Klein/KleinFamily.h"

namespace svimage {

namespace {

// The case of `Choice` whose raw value is `given`. The event names the key alone; standard error
// also says what was given and what the key takes, from the cases the parse itself goes through.
template <typename Choice>
Choice chosen(const char* key, const std::string& given) {
  if (const auto choice = Choice::fromRawValue(given)) return *choice;
  std::string allowed;
  for (const Choice& choice : Choice::allCases()) allowed += (allowed.empty() ? "" : ", ") + choice.rawValue();
  platform::logging::printDiagnostic("[sv-image] %s %s is not one of: %s\n", key,
                                     FailureText::quoted(given).c_str(), allowed.c_str());
  throw EngineError::config(key);
}

}  // namespace

std::unique_ptr<FamilyPipeline> Engine::klein(const Config& cfg) {
  using flux2::ModelRegistry;
  // Process-wide and kept even when a later step refuses.
  flux2::setModelsDirectory(std::filesystem::path(cfg.modelsDir));

  const auto transformer = chosen<flux2::TransformerQuantization>("transformer_quant", cfg.transformerQuant);
  const auto text = chosen<flux2::MistralQuantization>("text_quant", cfg.textQuant);
  const auto vae = chosen<ModelRegistry::VAEVariant>("vae", cfg.vae);
  std::optional<std::filesystem::path> textEncoderDir;
  if (cfg.textEncoderDir) textEncoderDir = std::filesystem::path(*cfg.textEncoderDir);

  auto pipeline = std::make_unique<flux2::Flux2Pipeline>(flux2::Flux2Model::klein4B,
                                                         flux2::Flux2QuantizationConfig{text, transformer},
                                                         std::nullopt, vae, std::nullopt, textEncoderDir);
  // The three named profiles, matched exactly; any other text is automatic.
  pipeline->memoryProfile = flux2::MemoryConfig::CacheProfile::fromRawValue(cfg.memoryProfile)
                                .value_or(flux2::MemoryConfig::CacheProfile::automatic);
  pipeline->keepTextEncoderLoaded = cfg.keepTextEncoder;
  pipeline->freeTransformerBeforeDecode = cfg.freeBetween;
  pipeline->vaeHalfPrecision = cfg.vaeHalf;
  if (cfg.vaeTile >= 1) {
    const flux2::VAETilingConfig tiling{cfg.vaeTile, std::max<int64_t>(cfg.vaeTile, 32) / 8, cfg.vaeTile};
    // Refused here rather than after every request's denoising steps, when the decode would fail.
    try {
      flux2::VAETilePlan::validate(tiling.tileSize, tiling.tileOverlap);
    } catch (const flux2::Flux2Error&) {
      throw EngineError::config("vae_tile " + std::to_string(cfg.vaeTile) + " is not larger than the tiles' overlap of " +
                                std::to_string(tiling.tileOverlap) + " latent pixels: 0 decodes in one piece, " +
                                std::to_string(tiling.tileOverlap + 1) + " is the smallest tile");
    }
    pipeline->finalDecodeTiling = tiling;
  }

  const bool transformerPresent = flux2::Flux2ModelDownloader::isDownloaded(pipeline->transformerComponent());
  const bool vaePresent = flux2::Flux2ModelDownloader::isDownloaded(pipeline->vaeComponent());
  if (!transformerPresent || !vaePresent) {
    std::string names;
    for (const auto& component : pipeline->missingModels()) {
      if (!names.empty()) names += ", ";
      names += component.displayName();
      // The event names the part only; where it was looked for goes to standard error.
      std::string folders;
      for (const auto& folder : flux2::Flux2ModelDownloader::searchedFolders(component))
        folders += (folders.empty() ? "" : ", ") + folder.string();
      platform::logging::printDiagnostic(
          "[sv-image] %s not found: no config.json (or model_index.json) with a complete set of .safetensors "
          "weights in %s\n",
          component.displayName().c_str(), folders.c_str());
    }
    throw EngineError::missing(names);
  }
  // Before any request: a thread that cannot start later, short of memory, would end the process.
  tensor::startThreads();
  return std::make_unique<KleinFamily>(std::move(pipeline));
}

}  // namespace svimage
