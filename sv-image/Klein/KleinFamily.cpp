/*
 * Copies a request into the FLUX.2 parameters and runs it, and recognises FLUX.2 errors by their
 * dynamic type, so that a cancellation can be told from a failure and described.
 */
#include "sv-image/Klein/KleinFamily.h"

#include "Flux2Core/Utils/Flux2Error.h"

namespace svimage {

platform::RgbImage KleinFamily::generate(const GenerationRequest& request, const StepCallback& onStep,
                                         const PreviewCallback& onPreview) {
  flux2::Flux2GenerationParameters p;
  p.height = request.height;
  p.width = request.width;
  p.steps = request.steps;
  p.guidance = request.guidance;
  p.seed = request.seed;
  // The lambdas hold the callbacks by reference, so they must not be called after generate
  // returns.
  p.onProgress = [&](int64_t step, int64_t total) { onStep(step, total); };
  // Without a preview path there is no checkpoint work at all.
  if (onPreview) {
    p.checkpointInterval = 1;
    p.onCheckpoint = [&](int64_t step, const platform::RgbImage& image) { onPreview(step, image); };
  }
  return pipeline_->generateTextToImage(request.prompt, p);
}

bool KleinFamily::isCancellation(const std::exception& error) const {
  // Casting a pointer gives null for a foreign error type, where casting a reference would throw.
  auto* e = dynamic_cast<const flux2::Flux2Error*>(&error);
  return e && e->kind() == flux2::Flux2Error::Kind::generationCancelled;
}

std::optional<std::string> KleinFamily::displayText(const std::exception& error) const {
  if (auto* e = dynamic_cast<const flux2::Flux2Error*>(&error)) return e->caseText();
  return std::nullopt;
}

}  // namespace svimage
