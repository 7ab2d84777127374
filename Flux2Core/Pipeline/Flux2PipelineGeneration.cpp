// A generation request: the entry operations, the checks at the start, text encoding (phase 1)
// and the hand-over to the loops.
#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>

#include "Flux2Core/Loading/KleinTextEncoder.h"
#include "Flux2Core/Pipeline/Flux2PipelineRequest.h"
#include "Flux2Core/Pipeline/LatentUtils.h"
#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "MLXProfiler/MLXProfiler.h"
#include "Platform/Serving/MemoryFailure.h"
#include "Tensor/Random.h"

namespace flux2 {

using platform::RgbImage;
using tensor::Array;

namespace {

// Equals 1024 × 1024 and matches the default of maxReferencePixels, so entry operations that
// ignore the caller's value fall back to the ordinary budget.
constexpr int64_t kDefaultReferencePixels = 1048576;

// The request text with the image descriptions in front of it.
std::string enrichedPrompt(const std::string& prompt, const std::vector<std::string>& descriptions) {
  // Without descriptions the prompt passes through unchanged. Otherwise descriptions "a cat" and
  // "a dog" with prompt "draw" give "Interpret image 1: a cat", "Interpret image 2: a dog", a
  // blank line and "User request: draw".
  if (descriptions.empty()) return prompt;
  std::string text;
  for (size_t i = 0; i < descriptions.size(); ++i) {
    if (i) text += "\n";
    text += "Interpret image " + std::to_string(i + 1) + ": " + descriptions[i];
  }
  text += "\n\nUser request: " + prompt;
  Flux2Debug::info("Prompt enriched with " + std::to_string(descriptions.size()) + " VLM description(s)");
  Flux2Debug::info("[VLM-Interpret] Enriched prompt:\n" + text);
  return text;
}

// Keeps the input order and stops at the first image that fails, naming its zero-based index. No
// partial list is returned.
std::vector<RgbImage> decodedImages(const std::vector<std::vector<uint8_t>>& imageData) {
  std::vector<RgbImage> images;
  for (size_t i = 0; i < imageData.size(); ++i) {
    auto image = Flux2Pipeline::cgImage(imageData[i]);
    if (!image) throw Flux2Error::invalidConfiguration("Failed to decode image data at index " + std::to_string(i));
    images.push_back(std::move(*image));
  }
  return images;
}

}  // namespace

// ---- Entry operations

RgbImage Flux2Pipeline::generateTextToImage(const std::string& prompt, const Flux2GenerationParameters& parameters) {
  // Works on a copy, so the caller's parameters stay as they were. Precomputed embeddings are left
  // in, unlike in generateTextToImageWithResult.
  Flux2GenerationParameters p = parameters;
  p.maxReferencePixels = kDefaultReferencePixels;
  p.initLatents.reset();
  p.strength = 1.0f;
  p.onStep = nullptr;
  return generateWithResult(Flux2GenerationMode::textToImage(), prompt, p).image;
}

Flux2GenerationResult Flux2Pipeline::generateTextToImageWithResult(const std::string& prompt,
                                                                   const Flux2GenerationParameters& parameters) {
  Flux2GenerationParameters p = parameters;
  // Dropping the embeddings forces the text encoding phase to run, so usedPrompt and wasUpsampled
  // in the result come from a real encoding.
  p.precomputedEmbeddings.reset();
  p.maxReferencePixels = kDefaultReferencePixels;
  p.initLatents.reset();
  p.strength = 1.0f;
  p.onStep = nullptr;
  return generateWithResult(Flux2GenerationMode::textToImage(), prompt, p);
}

RgbImage Flux2Pipeline::generate(const Flux2GenerationMode& mode, const std::string& prompt,
                                 const Flux2GenerationParameters& parameters) {
  Flux2GenerationParameters p = parameters;
  // These two are reset together: a strength below 1 left behind without initLatents would make
  // generateWithResult throw.
  p.initLatents.reset();
  p.strength = 1.0f;
  return generateWithResult(mode, prompt, p).image;
}

Flux2GenerationResult Flux2Pipeline::generateImageToImageWithResult(const std::string& prompt,
                                                                    const std::vector<RgbImage>& images,
                                                                    const Flux2GenerationParameters& parameters) {
  // Checked before the images are copied into the mode or anything is loaded.
  if (images.empty() || images.size() > 3) throw Flux2Error::invalidConfiguration("Provide 1-3 reference images");
  Flux2GenerationParameters p = parameters;
  // Each side falls back on its own. With a first reference 768 wide and 1024 high and only a
  // width of 512 given, the request is 512 × 1024, so the proportions can change.
  if (!p.height) p.height = images.front().height;
  if (!p.width) p.width = images.front().width;
  p.precomputedEmbeddings.reset();
  p.initLatents.reset();
  p.strength = 1.0f;
  p.onStep = nullptr;
  return generateWithResult(Flux2GenerationMode::imageToImage(images), prompt, p);
}

Flux2GenerationResult Flux2Pipeline::generateImageToImageWithResult(const std::string& prompt,
                                                                    const std::vector<std::vector<uint8_t>>& imageData,
                                                                    const Flux2GenerationParameters& parameters) {
  // Every image is decoded before the other overload runs, so bad bytes fail before any model is
  // loaded. The 1-3 count is checked only after decoding.
  return generateImageToImageWithResult(prompt, decodedImages(imageData), parameters);
}

RgbImage Flux2Pipeline::generateImageToImage(const std::string& prompt, const std::vector<RgbImage>& images,
                                             const Flux2GenerationParameters& parameters) {
  return generateImageToImageWithResult(prompt, images, parameters).image;
}

RgbImage Flux2Pipeline::generateImageToImage(const std::string& prompt,
                                             const std::vector<std::vector<uint8_t>>& imageData,
                                             const Flux2GenerationParameters& parameters) {
  return generateImageToImageWithResult(prompt, imageData, parameters).image;
}

// ---- The request

Flux2GenerationResult Flux2Pipeline::generateWithResult(const Flux2GenerationMode& mode, const std::string& prompt,
                                                        const Flux2GenerationParameters& parameters) {
  // Ended on every way out when the last holder lets go.
  std::shared_ptr<RuntimeBeacon::Session> beacon = RuntimeBeacon::begin("generate", model.rawValue());
  // The wrapper holds its own share of the beacon session and a copy of the caller's callback, so
  // both live as long as any copy of progress. The beacon is updated first, then the caller is
  // told.
  Flux2ProgressCallback progress = parameters.onProgress;
  if (beacon) {
    progress = [beacon, onProgress = parameters.onProgress](int64_t step, int64_t total) {
      beacon->update("denoising", step, total);
      if (onProgress) onProgress(step, total);
    };
  }

  // Taken before the first load, and outside the try block so that the handler can compare against
  // it.
  const Loaded before{textEncoderIsLoaded(), transformer_ != nullptr, vae_ != nullptr};
  try {
    // An explicit size wins, then the first reference's size, then 1024. An image-to-image mode
    // with no images also gets 1024. What runs later uses the size returned by validateDimensions,
    // not the requested one.
    const int64_t requestedHeight =
        parameters.height.value_or(mode.isImageToImage && !mode.images.empty() ? mode.images.front().height : 1024);
    const int64_t requestedWidth =
        parameters.width.value_or(mode.isImageToImage && !mode.images.empty() ? mode.images.front().width : 1024);
    const auto size = LatentUtils::validateDimensions(requestedHeight, requestedWidth, 2);
    if (parameters.seed) tensor::random::seed(*parameters.seed);
    // Refused here, before any model is loaded, because a partial schedule has to start from the
    // latents of an existing image. The clamped strength is what counts.
    if (!parameters.initLatents && request::clampedStrength(parameters.strength) < 1.0f) {
      throw Flux2Error::invalidConfiguration(
          "strength < 1.0 requires initLatents (packed-sequence latents of the init image, see "
          "encodeImageToPackedSequence)");
    }
    Flux2Debug::info("Starting generation: " + std::to_string(size.width) + "x" + std::to_string(size.height) + ", " +
                     std::to_string(parameters.steps) + " steps, guidance=" + request::floatText(parameters.guidance));
    const auto limits = MemoryConfig::PhaseLimits::forModel(model, memoryProfile);

    PhaseOneResult text;
    // Supplied embeddings bypass encodePrompt altogether. Image interpretation, prompt upsampling
    // and the unconditional embeddings for classical CFG are therefore not produced, and
    // usedPrompt is simply the prompt as given.
    if (parameters.precomputedEmbeddings) {
      Flux2Debug::info("=== PHASE 1: SKIPPED (using pre-computed embeddings) ===");
      Flux2Debug::info("Pre-computed embeddings shape: " + shapeText(*parameters.precomputedEmbeddings));
      text.embeddings = *parameters.precomputedEmbeddings;
      text.usedPrompt = prompt;
    } else {
      Flux2Debug::info("=== PHASE 1: Text Encoding ===");
      if (beacon) beacon->update("text-encoding");
      MemoryConfig::applyCacheLimit(limits.textEncoding);
      text = encodePrompt(mode, prompt, parameters);
    }

    Flux2Debug::info("=== PHASE 2: Image Generation ===");
    // A failed check is only logged; the request goes on and may still run out of memory, which
    // the handler below deals with.
    const auto check = memoryManager_.checkImageGenerationPhase(quantization);
    if (!check.isOk()) Flux2Debug::info("Memory warning: " + check.message());
    auto& profiler = mlxprofiler::MLXProfiler::shared();
    profiler.start("4. Load Transformer");
    // Loaded after text encoding has finished, so that unless keepTextEncoderLoaded is set the
    // encoder has been unloaded and the two large models do not overlap.
    loadTransformer();
    profiler.end("4. Load Transformer");
    profiler.start("5. Load VAE");
    loadVAE();
    profiler.end("5. Load VAE");

    const LoopInputs in{mode, parameters, size.height, size.width, text, progress, beacon, limits};
    Flux2GenerationResult result;
    result.image = mode.isImageToImage ? imageToImageLoop(in) : textToImageLoop(in);
    result.usedPrompt = text.usedPrompt;
    result.wasUpsampled = text.upsampled;
    result.originalPrompt = prompt;
    return result;
  } catch (...) {
    // The exception is classified while it is still being handled. giveBackAfterFailure swallows
    // its own errors, so the bare throw passes on the original one.
    giveBackAfterFailure(before, platform::serving::isMemoryFailure(std::current_exception()));
    throw;
  }
}

bool Flux2Pipeline::textEncoderIsLoaded() const {
  // Each model counts only its own text encoder; a Mistral model brought in to describe images for
  // a klein model does not count.
  return model == Flux2Model::dev ? textEncoder_ != nullptr : kleinEncoder_ != nullptr;
}

// After a failure that is not about memory, the transformer and the VAE stay resident even if this
// request loaded them, so a retry need not read them again. Only the encoder rule and the buffer
// cleanup apply then.
void Flux2Pipeline::giveBackAfterFailure(const Loaded& before, bool memoryFailure) {
  // Nothing here may replace the request's own failure.
  try {
    // A request that fits after one that did not finds the memory as it was before the latter.
    if (memoryFailure) {
      // A transformer with LoRAs merged into it stays: the adapters' matrices were dropped after
      // the merge, so a reload would bring the base weights back without them.
      if (!before.transformer && !transformerHasMergedLoRAs_) unloadTransformer();
      if (!before.vae) vae_.reset();
    }
    // The text encoder stays as a finished request leaves it; for want of memory, only if it was
    // there before.
    const bool keepEncoder = keepTextEncoderLoaded && (!memoryFailure || before.textEncoder);
    // With keepTextEncoderLoaded set and no encoder at the start, a memory failure unloads it
    // while another failure keeps it. Without that setting it is unloaded in both cases.
    if (textEncoderIsLoaded() && !keepEncoder) unloadTextEncoder();
    memoryManager_.fullCleanup();
  } catch (...) {
  }
}

// Loads the encoder, optionally folds image descriptions into the prompt, encodes with or without
// upsampling, then unloads the encoder or keeps it. The order matters: the unconditional
// embeddings need the encoder too, so they are made before it goes.
Flux2Pipeline::PhaseOneResult Flux2Pipeline::encodePrompt(const Flux2GenerationMode& mode, const std::string& prompt,
                                                          const Flux2GenerationParameters& parameters) {
  auto& profiler = mlxprofiler::MLXProfiler::shared();
  profiler.start("1. Load Text Encoder");
  loadTextEncoder();
  profiler.end("1. Load Text Encoder");

  const bool klein = model != Flux2Model::dev;
  // The Mistral vision-language model takes the klein text model's place for the work; a failure
  // before the klein model is back leaves no klein adapter, so the next request loads it afresh.
  const auto inPlaceOfKlein = [&](const std::function<std::string()>& work) {
    Flux2Debug::info("Unloading Qwen3 to make room for Mistral VLM...");
    // Only the weights are dropped; the adapter object stays and is loaded again below. The
    // cleanup on each side of the work returns one model's buffers before the next one needs them.
    if (kleinEncoder_) kleinEncoder_->unload();
    try {
      memoryManager_.fullCleanup();
      std::string answer = work();
      memoryManager_.fullCleanup();
      Flux2Debug::info("Reloading Qwen3 for Klein text encoding...");
      kleinEncoder_->load(kleinEncoderPath_);
      return answer;
    } catch (...) {
      kleinEncoder_.reset();
      throw;
    }
  };

  std::string textToEncode = prompt;
  const auto& paths = parameters.interpretImagePaths;
  if (paths && !paths->empty()) {
    if (klein) {
      Flux2Debug::info("Klein with --interpret: loading Mistral VLM temporarily to analyze images...");
      profiler.start("1b. VLM Interpretation");
      // If the request also upsamples with reference images, the klein model is swapped out and
      // reloaded a second time further down.
      textToEncode = inPlaceOfKlein([&] { return enrichedPrompt(prompt, describeImagePaths(*paths, prompt)); });
    } else {
      Flux2Debug::info("Interpreting " + std::to_string(paths->size()) + " image(s) with VLM for prompt injection...");
      profiler.start("1b. VLM Interpretation");
      textToEncode = enrichedPrompt(prompt, describeImagePaths(*paths, prompt));
    }
    profiler.end("1b. VLM Interpretation");
  }

  profiler.start("2. Text Encoding");
  PhaseOneResult result;
  // Reference images are used for upsampling only in image-to-image mode. For plain text the
  // encoder gets the upsample flag and does the rewriting itself.
  const bool upsampleWithReferences = parameters.upsamplePrompt && mode.isImageToImage;
  if (upsampleWithReferences) {
    std::string upsampled;
    if (klein) {
      Flux2Debug::info("Klein I2I with upsampling: using Mistral VLM to analyze reference images...");
      upsampled = inPlaceOfKlein([&] { return upsampleWithImages(textToEncode, mode.images); });
      // Passes false because the text has already been upsampled, and a second pass would rewrite
      // it again. The klein model is back in memory by this point.
      result.embeddings = kleinEncoder_->encodeWithPrompt(upsampled, false).embeddings;
    } else {
      Flux2Debug::info("Using vision-based prompt upsampling for I2I with " + std::to_string(mode.images.size()) +
                       " image(s)");
      upsampled = upsampleWithImages(textToEncode, mode.images);
      result.embeddings = encodeWithMistral(upsampled, false).first;
    }
    result.usedPrompt = upsampled;
    // Set without comparing texts, unlike the other branch.
    result.upsampled = true;
  } else {
    if (klein) {
      auto encoded = kleinEncoder_->encodeWithPrompt(textToEncode, parameters.upsamplePrompt);
      result.embeddings = encoded.embeddings;
      result.usedPrompt = encoded.usedPrompt;
    } else {
      std::tie(result.embeddings, result.usedPrompt) = encodeWithMistral(textToEncode, parameters.upsamplePrompt);
    }
    // Compared with textToEncode, not the original prompt, so image descriptions alone do not
    // count as upsampling. If upsampling was requested but the text came back unchanged, this is
    // false.
    result.upsampled = parameters.upsamplePrompt && result.usedPrompt != textToEncode;
  }
  // Forces the computation now, so the embeddings do not hang on to pending work that needs the
  // encoder's weights once it is unloaded.
  result.embeddings.eval();

  // Classical CFG computes unconditional + guidance × (conditional − unconditional). At guidance 1
  // that is just the conditional result, so the extra encoding is made only above 1.
  if (model.usesClassicalCFG() && parameters.guidance > 1.0f) {
    Flux2Debug::info("Classical CFG enabled \u2014 encoding empty negative prompt");
    Array unconditional = kleinEncoder_->encodeWithPrompt("", false).embeddings;
    unconditional.eval();
    Flux2Debug::info("Negative embeddings shape: " + shapeText(unconditional));
    result.unconditional = unconditional;
  }
  profiler.end("2. Text Encoding");
  Flux2Debug::info("Text embeddings shape: " + shapeText(result.embeddings));

  profiler.start("3. Unload Text Encoder");
  // Keeping the encoder saves a reload on the next request but leaves it in memory beside the
  // transformer. Temporary buffers are released here all the same.
  if (keepTextEncoderLoaded) {
    Flux2Debug::info("Keeping text encoder resident (keepTextEncoderLoaded)");
    memoryManager_.fullCleanup();
  } else {
    unloadTextEncoder();
  }
  profiler.end("3. Unload Text Encoder");
  return result;
}

}  // namespace flux2
