/*
 * Builds the settings of a training run from one reference image, and writes them out as YAML. The
 * image is decoded, evaluated, and then described by the active vision-language provider; the
 * description, led by the trigger word, becomes the validation prompt. Both describing methods
 * need that provider loaded beforehand, which createEvaluatedTrainingConfig takes care of before
 * it calls them. The YAML writer takes the prompt and image path as plain arguments and appends
 * its sections to the recommendation's own text.
 */
#include "Flux2Core/Training/LoRATrainingSetup.h"

#include "Flux2Core/Training/Data/TrainingImages.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "FluxTextEncoders/VLM/FluxVLMProvider.h"
#include "Platform/Text/UnicodeScalars.h"

namespace flux2 {

using fluxtext::FluxVLM;

LoRATrainingSetup LoRATrainingSetup_API::createEvaluatedTrainingConfig(
    const std::string& referenceImagePath, const LoRAContext& context, Flux2Model model, const std::string& triggerWord,
    const Flux2QuantizationConfig& quantization, uint64_t seed, const std::optional<std::string>& hfToken,
    const Progress& onProgress) {
  auto report = [&](const std::string& text) {
    if (onProgress) onProgress(text);
  };
  const auto image = TrainingImages::decode(referenceImagePath);
  if (!image || !image->valid())
    throw Flux2Error::invalidConfiguration("Failed to load reference image: " + referenceImagePath);
  report("Running LoRA evaluation pipeline...");
  LoRAEvaluation evaluation =
      LoRAEvaluator().evaluate(*image, context, model, quantization, seed, 512, 512, hfToken, onProgress);
  report("Generating validation prompt from reference...");
  // The description step asks for the active provider again instead of receiving this one, so the
  // load has to happen before that call or it throws modelNotLoaded.
  const auto provider = FluxVLM::active();
  if (!provider->isLoaded()) provider->ensureLoaded();
  const std::string validationPrompt = describeReferenceForValidation(*image, triggerWord);
  // The preview is cut after 80 Unicode scalars, not 80 bytes, so a multi-byte character is never
  // split. The dots follow even when the prompt is shorter.
  report("Validation prompt: \"" + platform::text::toUtf8(platform::text::scalars(validationPrompt).substr(0, 80)) +
         "...\"");
  // Unloads the provider even if it was already loaded when this method was called.
  provider->unload();
  // Copied out first because the evaluation itself is moved into the result, which then carries
  // the recommendation both inside it and as a field of its own.
  LoRARecommendation recommendation = evaluation.recommendation;
  return {*image, referenceImagePath, validationPrompt, context, std::move(evaluation), std::move(recommendation)};
}

std::string LoRATrainingSetup_API::describeReferenceForValidation(const platform::RgbImage& image,
                                                                  const std::string& triggerWord) {
  const auto provider = FluxVLM::active();
  if (!provider->isLoaded()) throw Flux2Error::modelNotLoaded(provider->displayName() + " not loaded");
  const std::string reply = provider->analyzeImage(
      image,
      "Describe this person's physical appearance for image generation. Focus on: face shape, hair color and style, "
      "glasses, clothing, pose, and lighting. Be concise (one paragraph).",
      std::nullopt, 200);
  return triggerWord + ", " + reply;
}

std::string LoRATrainingSetup_API::describeReferenceForValidation(const std::string& path,
                                                                  const std::string& triggerWord) {
  const auto image = TrainingImages::decode(path);
  if (!image || !image->valid()) throw Flux2Error::invalidConfiguration("Failed to load image: " + path);
  return describeReferenceForValidation(*image, triggerWord);
}

std::string LoRARecommendation::toYAMLWithVLMScoring(Flux2Model model, const std::string& triggerWord,
                                                     const std::string& datasetPath,
                                                     const std::string& validationPrompt,
                                                     const std::string& referenceImagePath,
                                                     int64_t checkpointEvery) const {
  // The prompt goes into a double-quoted YAML scalar, where a bare quote would end the string: a
  // "red" hat is written as a \"red\" hat.
  std::string escaped;
  for (char c : validationPrompt) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  // One interval serves both save_every and every_n_steps, so with 250 checkpoints and validation
  // fall on the same steps. apply_trigger is false, which suits a prompt from
  // describeReferenceForValidation, since that already starts with the trigger word.
  const std::string every = std::to_string(checkpointEvery);
  return toYAML(model, triggerWord, datasetPath) + "\ncheckpoints:\n  save_every: " + every +
         "\nvalidation:\n  prompts:\n    - prompt: \"" + escaped +
         "\"\n      apply_trigger: false\n      is_512: true\n      is_1024: false\n      is_vlm_generated: true\n"
         "  every_n_steps: " +
         every + "\n  seed: 42\n  steps: 4\n  vlm_scoring:\n    enabled: true\n    reference_images:\n      - " +
         referenceImagePath +
         "\n    max_reference_images: 1\n    save_best_checkpoint: true\n    compare_to_baseline: true";
}

}  // namespace flux2
