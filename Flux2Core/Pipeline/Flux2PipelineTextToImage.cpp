// The text-to-image end of a request: noise, schedule, the denoising loop with previews and
// cancellation, and the final VAE decode.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "Flux2Core/Pipeline/Flux2PipelineRequest.h"
#include "Flux2Core/Pipeline/LatentUtils.h"
#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Flux2Core/Utils/PerformanceReport.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "MLXProfiler/MLXProfiler.h"
#include "Platform/Logging/DiagnosticWriter.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"

namespace flux2 {

using platform::RgbImage;
using tensor::Array;

// Picks the float type for the transformer's inputs. Either half-precision type gives bfloat16,
// and so does any type the loop does not recognise; with no transformer loaded the answer is
// float32.
tensor::Dtype Flux2Pipeline::transformerDtype() const {
  if (!transformer_) return tensor::float32;
  // The first projection tells: its weight, or the scales of its packed form.
  const auto params = transformer_->xEmbedder->parameters();
  // The scales are looked up first, so in a packed layer they decide; the weight only counts when
  // there are no scales or their type matches neither test.
  for (const char* name : {"scales", "weight"}) {
    const auto it = params.find(name);
    if (it == params.end()) continue;
    const tensor::Dtype d = it->second.dtype();
    if (d == tensor::bfloat16 || d == tensor::float16) return tensor::bfloat16;
    if (d == tensor::float32) return tensor::float32;
  }
  return tensor::bfloat16;
}

// Only the latents and embeddings are cast to the transformer's type. The result goes back to
// float32, so the guidance mix and the scheduler step run in full precision. It dereferences
// transformer_, so the caller must have checked it.
Array Flux2Pipeline::velocity(const Array& hiddenStates, const Array& embeddings, const Array& timestep,
                              const Array& guidance, const Array& imgIds, const Array& txtIds) {
  const tensor::Dtype dtype = transformerDtype();
  const auto in = [&](const Array& a) { return a.dtype() == dtype ? a : tensor::astype(a, dtype); };
  Array v = denoiseForward(*transformer_, in(hiddenStates), in(embeddings), timestep, guidance, imgIds, txtIds);
  return v.dtype() == tensor::float32 ? v : tensor::astype(v, tensor::float32);
}

// Height and width are image pixels and must fit the token count, at one token per 16 × 16 pixels.
// The 128 values of a token are 32 channels times a 2 × 2 patch, so unpatchifying gives 32
// channels at twice the token grid's sides: 1024 × 1024 pixels are 64 × 64 tokens and 128 × 128
// latents.
Array Flux2Pipeline::finalLatents(const Array& x, int64_t height, int64_t width) const {
  const Array p = LatentUtils::unpackSequenceToPatchified(x, height, width);
  const Array z =
      LatentUtils::denormalizeLatentsWithBatchNorm(p, vae_->batchNormRunningMean(), vae_->batchNormRunningVar(), 1e-4f);
  z.eval();
  Array l = LatentUtils::unpatchifyLatents(z, 32, 2);
  l.eval();
  return l;
}

Array Flux2Pipeline::decodeFinal(const Array& latents) {
  // A NaN or an infinity (from a broken weight, say) would decode to a black or noisy picture that
  // passes for a result.
  if (!tensor::allFinite(latents)) throw Flux2Error::generationFailed("the generation produced non-finite values");
  // This comes after the finite check, so a failed generation keeps its transformer. The denoising
  // steps are over by now; another velocity call would need the model loaded again.
  if (freeTransformerBeforeDecode) unloadTransformer();
  const Array l = vaeHalfPrecision ? tensor::astype(latents, tensor::bfloat16) : latents;
  Array out = finalDecodeTiling ? vae_->decodeWithTiling(l, finalDecodeTiling) : vae_->decode(l);
  out.eval();
  return out;
}

// Unlike decodeFinal, this leaves the transformer loaded, because the loop still has steps to run,
// and it ignores the tiling and half-precision options.
std::optional<RgbImage> Flux2Pipeline::decodePreview(const Array& tokens, int64_t height, int64_t width) {
  const Array z = finalLatents(tokens, height, width);
  Array out = vae_->decode(z);
  out.eval();
  Flux2Debug::verbose("Checkpoint VAE output shape: " + shapeText(out));
  return postprocessVAEOutput(out);
}

// Sets up scheduler_ for the request and returns the starting latents, so it must run before the
// loop reads the sigmas. x comes in as pure noise and leaves unchanged unless init latents are
// given with a strength below 1.
Array Flux2Pipeline::scheduleAndBlend(const Flux2GenerationParameters& p, int64_t tokens, Array x,
                                      const std::string& latentsName) {
  const float s = request::clampedStrength(p.strength);
  if (loraSchedulerOverrides_ && loraSchedulerOverrides_->customSigmas) {
    // The adapter's own schedule: steps, strength and init latents of the request are not used.
    if (p.initLatents && s < 1.0f) {
      Flux2Debug::info("Warning: LoRA custom sigmas active \u2014 strength/initLatents ignored");
    }
    scheduler_.setCustomSigmas(*loraSchedulerOverrides_->customSigmas);
    return x;
  }
  const bool initMode = s < 1.0f && p.initLatents;
  // A strength below 1 without init latents still runs the full schedule, since there is no
  // picture to start from.
  scheduler_.setTimesteps(p.steps, tokens, initMode ? s : 1.0f);
  if (!initMode) return x;
  // A step needs two neighbouring sigmas, so a shorter list would denoise nothing. For 4 steps the
  // message suggests 1/4 = 0.25; the max keeps a step count of 0 from dividing by zero.
  if (scheduler_.sigmas().size() < 2) {
    throw Flux2Error::invalidConfiguration("strength " + request::floatText(s) + " with " + std::to_string(p.steps) +
                                           " steps yields zero denoising steps \u2014 use strength \u2265 1/steps "
                                           "(here \u2265 " +
                                           request::formatted("%.2f", 1.0 / double(std::max<int64_t>(p.steps, 1))) +
                                           ").");
  }
  if (p.initLatents->shape() != x.shape()) {
    throw Flux2Error::invalidConfiguration("initLatents shape " + shapeText(*p.initLatents) + " does not match " +
                                           latentsName + " shape " + shapeText(x));
  }
  const float sigma0 = scheduler_.sigmas().front();
  // Mixes the init latents with noise at the level where the schedule begins: a first sigma of 0.6
  // gives 0.4 of the init latents plus 0.6 of the noise.
  x = *p.initLatents * (1.0f - sigma0) + x * sigma0;
  x.eval();
  Flux2Debug::info("img2img init: strength=" + request::floatText(s) + ", \u03c3\u2080=" + request::floatText(sigma0));
  return x;
}

RgbImage Flux2Pipeline::textToImageLoop(const LoopInputs& in) {
  const auto& p = in.parameters;
  const int64_t H = in.height, W = in.width;
  auto& profiler = mlxprofiler::MLXProfiler::shared();

  const Array noise = LatentUtils::generatePatchifiedLatents(1, H, W, 32, 2, p.seed);
  Flux2Debug::info("Generated patchified latents: " + shapeText(noise));
  Array x = LatentUtils::packPatchifiedToSequence(noise);
  x.eval();
  // One token per 16 × 16 pixels, so 1024 × 1024 gives 4096. The schedule receives this count.
  const int64_t N = x.shape(1);
  const Array txtIds = LatentUtils::generateTextPositionIDs(in.text.embeddings.shape(1));
  const Array imgIds = LatentUtils::generateImagePositionIDs(H, W, 2);
  Flux2Debug::info("Image sequence length: " + std::to_string(N));

  x = scheduleAndBlend(p, N, x, "latents");
  // The list holds the bounds of the steps, one more than there are steps: 5 sigmas make 4 steps,
  // and step k runs from sigmas[k] to sigmas[k + 1].
  const std::vector<float> sigmas = scheduler_.sigmas();
  const int64_t n = static_cast<int64_t>(sigmas.size()) - 1;
  Flux2Debug::info("Starting denoising loop (" + std::to_string(n) + " steps)...");
  profiler.setTotalSteps(n);

  // Only the dev model takes guidance as an input of the transformer; the others get an empty
  // array.
  const Array guidance = model == Flux2Model::dev ? Array::fromVector(std::vector<float>{p.guidance}, {1}) : Array();
  // Classical guidance costs a second transformer pass per step. At a guidance of 1 the mix below
  // would return the conditional velocity unchanged, so that pass is skipped.
  const bool classical = in.text.unconditional && p.guidance > 1.0f && model.usesClassicalCFG();
  Array uncondTxtIds;
  if (classical) {
    uncondTxtIds = LatentUtils::generateTextPositionIDs(in.text.unconditional->shape(1));
    Flux2Debug::info("Classical CFG active \u2014 guidance=" + request::floatText(p.guidance) +
                     ", uncond seq=" + std::to_string(in.text.unconditional->shape(1)));
  }
  MemoryConfig::applyCacheLimit(in.limits.denoising);
  profiler.start("6. Denoising Loop");
  // An interval of 0 has no multiples: no previews; a negative one counts by its size.
  const int64_t interval = p.checkpointInterval ? std::abs(*p.checkpointInterval) : 0;
  const bool previews = interval > 0 && p.onCheckpoint;

  for (int64_t k = 0; k < n; ++k) {
    // Polled once per step: a cancel raised during a step takes effect when the next one begins,
    // and one raised during the last step no longer stops this loop.
    if (cancelRequested.consume()) throw Flux2Error::generationCancelled();
    const auto start = request::Clock::now();
    const float sigma = sigmas[k];
    const Array timestep = Array::fromVector(std::vector<float>{sigma}, {1});
    // Nothing unloads the transformer during a request; if it is gone, the step cannot run.
    if (!transformer_) throw Flux2Error::modelNotLoaded("Transformer");
    Array v = velocity(x, in.text.embeddings, timestep, guidance, imgIds, txtIds);
    if (classical) {
      const Array vu = velocity(x, *in.text.unconditional, timestep, guidance, imgIds, uncondTxtIds);
      // Moves from the unconditional velocity through the conditional one and beyond: with 0.2 and
      // 0.5 at guidance 4 the result is 0.2 + 0.3 × 4 = 1.4.
      v = vu + (v - vu) * p.guidance;
    }
    std::optional<Array> x0;
    // Estimates the finished latents from the current ones. With x = (1 − σ)·clean + σ·noise and v
    // = noise − clean, x − σ·v leaves the clean part. It needs x from before the scheduler step,
    // and the last step is left out because the final decode follows.
    if (previews && k + 1 < n) x0 = x - v * sigma;
    x = scheduler_.step(v, sigma, x);
    x.eval();
    if (p.onStep) {
      // The hook's return value replaces the latents for the next step. The preview estimate was
      // taken before it, so a preview does not show the hook's change.
      x = p.onStep(x, {k, n, sigma, sigmas[k + 1], H, W, false});
      x.eval();
    }
    // A value below 1 turns this off and also keeps the modulo from dividing by zero; 3 clears
    // after steps 3, 6, 9 and so on.
    if (clearCacheEveryNSteps >= 1 && (k + 1) % clearCacheEveryNSteps == 0) tensor::memory::clearCache();
    profiler.recordStep(request::secondsSince(start));
    if (in.progress) in.progress(k + 1, n);
    Flux2Debug::verbose("Step " + std::to_string(k + 1) + "/" + std::to_string(n));
    // x0 is only set when previews are on, so the interval is above zero here. An interval of 2
    // over 6 steps gives previews after steps 2 and 4.
    if (x0 && (k + 1) % interval == 0) {
      Flux2Debug::verbose("Generating checkpoint at step " + std::to_string(k + 1) + "...");
      std::optional<RgbImage> preview;
      // Halving needs an even number of tokens on both sides: 1024 × 1024 has 64 × 64 and is
      // previewed at 512 × 512, while a side of 1040 has 65 and forces the full size.
      if ((H / 16) % 2 == 0 && (W / 16) % 2 == 0 && H >= 128 && W >= 128) {
        // Each 2 × 2 block of neighbouring tokens becomes one: a quarter of the pixels to decode.
        Array half = tensor::reshape(*x0, {1, H / 32, 2, W / 32, 2, 128});
        // Axes 2 and 4 are the row and column inside each block; averaging over them leaves a
        // row-major token sequence that decodePreview can take with halved sides.
        half = tensor::reshape(tensor::mean(half, {2, 4}), {1, (H / 32) * (W / 32), 128});
        preview = decodePreview(half, H / 2, W / 2);
      } else {
        preview = decodePreview(*x0, H, W);
      }
      if (preview) {
        p.onCheckpoint(k + 1, *preview);
      } else {
        // A preview that cannot be converted is only logged and the loop goes on, whereas the same
        // failure of the final image throws.
        Flux2Debug::info("Warning: Failed to convert checkpoint to image at step " + std::to_string(k + 1));
      }
    }
    if (k % 10 == 0) memoryManager_.clearCache();
  }

  profiler.end("6. Denoising Loop");
  Flux2Debug::info("Denoising complete, decoding image...");
  Flux2Debug::info("Unpacked patchified latents: " + shapeText(tensor::Shape{1, 128, H / 16, W / 16}));
  Flux2Debug::info("Denormalizing patchified latents with BatchNorm...");
  const Array latents = finalLatents(x, H, W);
  Flux2Debug::info("Final latents for VAE: " + shapeText(latents));
  Flux2Debug::info("=== PHASE 3: VAE Decoding ===");
  if (in.beacon) in.beacon->update("vae-decode");
  // Replaces the denoising cache limit set before the loop, so it has to come before the decode
  // allocates.
  MemoryConfig::applyCacheLimit(in.limits.vaeDecoding);
  profiler.start("7. VAE Decode");
  const Array out = decodeFinal(latents);
  profiler.end("7. VAE Decode");
  profiler.start("8. Post-processing");
  auto image = postprocessVAEOutput(out);
  if (!image) throw Flux2Error::imageProcessingFailed("Failed to convert output to image");
  profiler.end("8. Post-processing");
  memoryManager_.clearCache();
  Flux2Debug::info("Generation complete!");
  Flux2Debug::info(memoryManager_.memorySummary());
  if (profiler.isEnabled()) platform::logging::outputDiagnostic(PerformanceReport::generate(profiler) + "\n");
  return std::move(*image);
}

}  // namespace flux2
