// The image-to-image end of a request: reference tokens beside the output tokens, the plain loop
// and the key/value-cached loop of the KV model, and their decode.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "Flux2Core/Pipeline/Flux2PipelineRequest.h"
#include "Flux2Core/Pipeline/LatentUtils.h"
#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Flux2Core/Utils/PerformanceReport.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "MLXProfiler/MLXProfiler.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"

namespace flux2 {

using platform::RgbImage;
using tensor::Array;

// Turns one request into an image: noise from the seed becomes N output tokens in x, the loop
// moves only those tokens, and the last x is decoded. References condition the result but are
// never denoised. The VAE must be loaded before the call, because encodeReferenceImages throws
// without it.
RgbImage Flux2Pipeline::imageToImageLoop(const LoopInputs& in) {
  const auto& p = in.parameters;
  const int64_t H = in.height, W = in.width;
  auto& profiler = mlxprofiler::MLXProfiler::shared();

  Array noise = LatentUtils::generatePatchifiedLatents(1, H, W, 32, 2, p.seed);
  noise.eval();
  Flux2Debug::info("Generated output noise latents: " + shapeText(noise));
  profiler.start("5b. VAE Encode References");
  auto [references, referenceIds] = encodeReferenceImages(in.mode.images, p.maxReferencePixels);
  references.eval();
  profiler.end("5b. VAE Encode References");
  Flux2Debug::info("Encoded " + std::to_string(in.mode.images.size()) + " reference images: latents " +
                   shapeText(references) + ", posIds " + shapeText(referenceIds));
  Array x = LatentUtils::packPatchifiedToSequence(noise);
  x.eval();
  const int64_t N = x.shape(1);
  Flux2Debug::info("Output sequence length: " + std::to_string(N));
  const Array txtIds = LatentUtils::generateTextPositionIDs(in.text.embeddings.shape(1));
  const Array imgIds = LatentUtils::generateImagePositionIDs(H, W, 2);
  // The order must match the joint sequence of the plain loop, output tokens first and references
  // after, since each row of ids belongs to the token at the same index.
  const Array combinedIds = tensor::concatenate({imgIds, referenceIds}, 0);
  Flux2Debug::info("Combined latents (output + refs): " +
                   shapeText(tensor::Shape{1, N + references.shape(1), x.shape(2)}));
  Flux2Debug::info("Combined image IDs: " + shapeText(combinedIds));

  x = scheduleAndBlend(p, N, x, "output latents");
  const std::vector<float> sigmas = scheduler_.sigmas();
  // A step runs from one sigma to the next, so there is one step fewer than sigmas: 5 values give
  // T = 4. With a single value no step runs and the starting latents are decoded as they are.
  const int64_t T = static_cast<int64_t>(sigmas.size()) - 1;
  Flux2Debug::info("Starting I2I denoising loop (" + std::to_string(T) + " steps)...");
  profiler.setTotalSteps(T);
  const Array guidance = model == Flux2Model::dev ? Array::fromVector(std::vector<float>{p.guidance}, {1}) : Array();
  MemoryConfig::applyCacheLimit(in.limits.denoising);
  profiler.start("6. Denoising Loop");

  // A negative interval counts by its size, and an unset one becomes 0, which switches previews
  // off and keeps the modulo below from dividing by zero.
  const int64_t interval = p.checkpointInterval ? std::abs(*p.checkpointInterval) : 0;
  const bool previews = interval > 0 && p.onCheckpoint;
  // After the new latents of step k (zero-based) exist: hook, cache, timing, progress, preview.
  const auto finishStep = [&](int64_t k, request::Clock::time_point start, const std::string& line) {
    // Computing x here makes the recorded time cover the step's real work, and gives the hook
    // finished latents.
    x.eval();
    if (p.onStep) {
      // What the hook returns replaces x, so it steers every later step and the final image.
      x = p.onStep(x, {k, T, sigmas[k], sigmas[k + 1], H, W, true});
      x.eval();
    }
    if (clearCacheEveryNSteps > 0 && (k + 1) % clearCacheEveryNSteps == 0) tensor::memory::clearCache();
    profiler.recordStep(request::secondsSince(start));
    if (in.progress) in.progress(k + 1, T);
    Flux2Debug::verbose(line);
    // The last step gets no preview because the full decode follows it. With T = 8, an interval of
    // 3 previews after steps 3 and 6, and an interval of 4 only after step 4.
    if (previews && k + 1 < T && (k + 1) % interval == 0) {
      if (auto preview = decodePreview(x, H, W)) p.onCheckpoint(k + 1, *preview);
    }
  };

  // The extraction pass is itself a full step that reads sigmas[0] and sigmas[1], so this branch
  // needs T of at least 1.
  if (model == Flux2Model::klein9BKV && T > 0) {
    Flux2Debug::info("Using KV-cached denoising (" + std::to_string(T) + " steps, ~2.66x speedup)");
    if (!transformer_) throw Flux2Error::modelNotLoaded("Transformer");
    const tensor::Dtype dtype = transformerDtype();
    // Only the transformer's inputs take its dtype. x stays as the scheduler returns it, and the
    // velocity goes back to float32 before each scheduler step.
    const auto cast = [&](const Array& a) { return a.dtype() == dtype ? a : tensor::astype(a, dtype); };
    const auto start = request::Clock::now();
    // This is the one pass of the branch that sees the reference tokens and their ids. The later
    // steps pass the cache in their place.
    auto [v0, cache] = transformer_->forwardKVExtract(cast(x), cast(references), cast(in.text.embeddings),
                                                      Array::fromVector(std::vector<float>{sigmas[0]}, {1}), guidance,
                                                      imgIds, txtIds, referenceIds);
    x = scheduler_.step(tensor::astype(v0, tensor::float32), sigmas[0], x);
    x.eval();
    if (p.onStep) {
      x = p.onStep(x, {0, T, sigmas[0], sigmas[1], H, W, true});
      x.eval();
    }
    profiler.recordStep(request::secondsSince(start));
    if (in.progress) in.progress(1, T);
    Flux2Debug::info("Step 0 (KV extraction): " + request::formatted("%.1f", request::secondsSince(start)) +
                     "s, cache " + std::to_string(cache.layerCount()) + " layers");
    for (int64_t k = 1; k < T; ++k) {
      // Cancelling takes effect between steps. Consuming the flag spends it, so that it does not
      // also end the next request.
      if (cancelRequested.consume()) throw Flux2Error::generationCancelled();
      const auto stepStart = request::Clock::now();
      const Array timestep = Array::fromVector(std::vector<float>{sigmas[k]}, {1});
      Array v =
          transformer_->forwardKVCached(cast(x), cast(in.text.embeddings), timestep, guidance, imgIds, txtIds, cache);
      x = scheduler_.step(tensor::astype(v, tensor::float32), sigmas[k], x);
      finishStep(k, stepStart, "Step " + std::to_string(k + 1) + "/" + std::to_string(T) + " (cached)");
    }
    cache.clear();
    Flux2Debug::info("KV-cached denoising complete");
  } else {
    // At a guidance of 1 the blend below would give back v itself, so the second transformer pass
    // is run only above 1.
    const bool classical = in.text.unconditional && p.guidance > 1.0f && model.usesClassicalCFG();
    Array uncondTxtIds;
    if (classical) {
      uncondTxtIds = LatentUtils::generateTextPositionIDs(in.text.unconditional->shape(1));
      Flux2Debug::info("Classical CFG active for I2I \u2014 guidance=" + request::floatText(p.guidance) +
                       ", uncond seq=" + std::to_string(in.text.unconditional->shape(1)));
    }
    for (int64_t i = 0; i < T; ++i) {
      if (cancelRequested.consume()) throw Flux2Error::generationCancelled();
      const auto start = request::Clock::now();
      const float t = sigmas[i];
      const Array timestep = Array::fromVector(std::vector<float>{t}, {1});
      // Rebuilt for each step because x has changed, while the references stay the same
      // throughout.
      const Array joint = tensor::concatenate({x, references}, 1);
      if (!transformer_) throw Flux2Error::modelNotLoaded("Transformer");
      Array v = velocity(joint, in.text.embeddings, timestep, guidance, combinedIds, txtIds);
      if (classical) {
        const Array vu = velocity(joint, *in.text.unconditional, timestep, guidance, combinedIds, uncondTxtIds);
        // Moves from the unconditional velocity past the conditional one: with vu = 0.3, v = 0.5
        // and guidance 4, the result is 0.3 + 0.2 * 4 = 1.1.
        v = vu + (v - vu) * p.guidance;
      }
      // The velocity covers the references too. Keeping the first N tokens gives it the length of
      // x, which the scheduler step needs, and leaves the references unmoved.
      v = tensor::sliceAxis(v, 1, 0, N);
      x = scheduler_.step(v, t, x);
      finishStep(i, start, "Step " + std::to_string(i + 1) + "/" + std::to_string(T));
      // Runs after the first step and then every tenth one (i = 0, 10, 20), independently of
      // clearCacheEveryNSteps.
      if (i % 10 == 0) memoryManager_.clearCache();
    }
  }

  profiler.end("6. Denoising Loop");
  profiler.start("7. VAE Decode");
  const Array latents = finalLatents(x, H, W);
  const Array out = decodeFinal(latents);
  profiler.end("7. VAE Decode");
  profiler.start("8. Post-processing");
  auto image = postprocessVAEOutput(out);
  if (!image) throw Flux2Error::generationFailed("Failed to convert VAE output to image");
  profiler.end("8. Post-processing");
  memoryManager_.clearCache();
  if (profiler.isEnabled()) std::cout << PerformanceReport::generate(profiler) << std::endl;
  return std::move(*image);
}

}  // namespace flux2
