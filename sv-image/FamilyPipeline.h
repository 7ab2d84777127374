#pragma once

#include "Platform/Image/RgbImage.h"
#include "Platform/Serving/CancellationToken.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace svimage {

// What a gen request asks of a pipeline once the engine has read it.
struct GenerationRequest {
  std::string prompt;
  int64_t width = 1024;
  int64_t height = 1024;
  int64_t steps = 4;
  float guidance = 1.0f;         // FLUX.2 only
  std::optional<uint64_t> seed;  // none: the pipeline draws a random seed
};

// Called after every finished denoising step with its 1-based number and the step total.
using StepCallback = std::function<void(int64_t step, int64_t total)>;
// Called with each preview image; may come from the pipeline's own threads.
using PreviewCallback = std::function<void(int64_t step, const platform::RgbImage& image)>;

// The engine's view of one model family's pipeline. Each family wraps its own pipeline class
// in one of these:
// - klein: Flux2Pipeline; generate is generateTextToImage with a checkpoint interval of 1 when
//   onPreview is set (none otherwise), load is loadModels, clearAll is clearAll.
// - ERNIE: ErniePipeline; generate passes onPreview only when it is set, load loads the
//   tokenizer, transformer, VAE and, with keepTextEncoder, the text encoder; clearAll drops the
//   text encoder, transformer and VAE and clears the buffer cache.
// All calls but those on cancellation() come from the request loop, one at a time.
class FamilyPipeline {
 public:
  virtual ~FamilyPipeline() = default;

  // Model items absent at start-up, in the family's order; a non-empty list ends start-up
  // with missing_models. Throws the family's error for an item that is there but refused.
  virtual std::vector<std::string> missing() const { return {}; }

  // The pipeline's cancel request: set by the standard-input reader at any moment, cleared by
  // the request loop before each generation. A pipeline that acts on it clears it (consume)
  // and fails with its cancellation error.
  virtual platform::serving::CancellationToken& cancellation() = 0;

  virtual void load() = 0;

  // onPreview is empty when the request names no preview path; the family then does no
  // preview work at all. Throws the family's errors.
  virtual platform::RgbImage generate(const GenerationRequest& request, const StepCallback& onStep,
                                      const PreviewCallback& onPreview) = 0;

  virtual void clearAll() = 0;

  // Whether the error is this family's cancellation error.
  virtual bool isCancellation(const std::exception& error) const = 0;

  // The message text of this family's own errors (an error with a description of its own
  // gives that; an error enumeration gives its case name and values, see FailureText.h);
  // none for errors the family does not know.
  virtual std::optional<std::string> displayText(const std::exception& error) const { return std::nullopt; }
};

}  // namespace svimage
