/*
 * Fits ErniePipeline to the interface the engine drives. The configuration becomes pipeline
 * options once, at construction; afterwards calls are forwarded to the one pipeline_, whose models
 * load prepares and clearAll lets go. Its errors pass through uncaught, and isCancellation and
 * displayText then interpret them for the caller.
 */
#include "sv-image/Ernie/ErnieFamily.h"

#include "ErnieImage/ErnieError.h"
#include "Tensor/Memory.h"
#include "sv-image/Families.h"

namespace svimage {

using ernie::ErnieError;
using ernie::ErniePipeline;
using ernie::ErnieTransformer;

ErniePipeline::Options ErnieFamily::options(const Config& cfg) {
  ErniePipeline::Options o;
  o.steps = cfg.steps;
  o.vaeTile = cfg.vaeTile;
  o.keepTextEncoder = cfg.keepTextEncoder;
  o.freeTransformerBeforeDecode = cfg.freeBetween;
  const std::string compute = cfg.devCompute.value_or("");
  // The match is exact: "BF16", like an absent value, selects the reference stream.
  o.stream = compute == "bf16"           ? ErnieTransformer::Stream::bf16
             : compute == "bf16-matmuls" ? ErnieTransformer::Stream::bf16Matmuls
                                         : ErnieTransformer::Stream::reference;
  o.dumpDir = cfg.devDump;
  o.latentsFile = cfg.devLatents;
  return o;
}

ErnieFamily::ErnieFamily(const Config& cfg) : pipeline_(std::make_unique<ErniePipeline>(cfg.modelsDir, options(cfg))) {}

std::vector<std::string> ErnieFamily::missing() const { return pipeline_->missing(); }

void ErnieFamily::load() {
  pipeline_->loadTokenizer();
  pipeline_->loadTransformer();
  pipeline_->loadVAE();
  // The text encoder is prepared ahead only when it is to be kept. The flag is read from the
  // pipeline's options, as this class stores no Config of its own.
  if (pipeline_->options.keepTextEncoder) pipeline_->loadTextEncoder();
}

platform::RgbImage ErnieFamily::generate(const GenerationRequest& request, const StepCallback& onStep,
                                         const PreviewCallback& onPreview) {
  ErniePipeline::PreviewCallback preview;
  // An empty onPreview must stay empty: wrapped in a lambda it would look callable to the pipeline
  // and throw std::bad_function_call when invoked. Both lambdas capture by reference, so they are
  // valid only during this call.
  if (onPreview) preview = [&](int64_t step, const platform::RgbImage& image) { onPreview(step, image); };
  return pipeline_->generate(
      request.prompt, request.width, request.height, request.steps, request.seed,
      [&](int64_t step, int64_t total) { onStep(step, total); }, preview);
}

// The models are let go before clearCache, so that the cache is emptied after their release and
// not ahead of it. The tokenizer is not reset here.
void ErnieFamily::clearAll() {
  pipeline_->textEncoder.reset();
  pipeline_->transformer.reset();
  pipeline_->vae.reset();
  tensor::memory::clearCache();
}

// The pointer form of dynamic_cast gives null for a foreign error type, which therefore counts as
// no cancellation.
bool ErnieFamily::isCancellation(const std::exception& error) const {
  auto* e = dynamic_cast<const ErnieError*>(&error);
  return e && e->kind() == ErnieError::Kind::cancelled;
}

// No value means the error is not this family's, and FailureText::of then falls back to what().
std::optional<std::string> ErnieFamily::displayText(const std::exception& error) const {
  if (auto* e = dynamic_cast<const ErnieError*>(&error)) return e->description();
  return std::nullopt;
}

std::unique_ptr<FamilyPipeline> makeErnieFamily(const Config& cfg) { return std::make_unique<ErnieFamily>(cfg); }

}  // namespace svimage
