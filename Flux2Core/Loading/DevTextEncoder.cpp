/*
 * Adapts the process-wide Mistral model to the training encoder interface. load fills the shared
 * object, encode asks it for a caption's embeddings and fits them to a fixed number of positions,
 * and unload empties it again. Because the loaded state belongs to the shared object, another
 * user's load or unload changes what isLoaded reports here, and encode checks it on each call.
 */
#include "Flux2Core/Loading/DevTextEncoder.h"

#include "Flux2Core/Loading/MistralCheckpoint.h"
#include "Flux2Core/Loading/PromptExcerpt.h"
#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "FluxTextEncoders/FluxTextEncoders.h"
#include "Tensor/Ops.h"

namespace flux2 {

DevTextEncoder::DevTextEncoder(MistralQuantization quantization) : quantization(quantization) {}

bool DevTextEncoder::isLoaded() const { return fluxtext::FluxTextEncoders::shared().isModelLoaded(); }

void DevTextEncoder::load(const std::optional<std::filesystem::path>& folder) {
  Flux2Debug::info("Loading Dev text encoder (Mistral, " + quantization.displayName() + ")...");
  loadMistral(quantization, folder);
  Flux2Debug::info("Dev text encoder loaded successfully");
}

// Expects three axes: batch, position and feature. For a length of 512, 20 positions gain 492 rows
// of zeros, while 600 are cut to the first 512 and the rest are lost.
tensor::Array DevTextEncoder::padToMaxLength(const tensor::Array& embeddings, int64_t length) {
  const int64_t positions = embeddings.shape(1);
  if (positions >= length) return tensor::sliceAxis(embeddings, 1, 0, length);
  const tensor::Array zeros = tensor::zeros({embeddings.shape(0), length - positions, embeddings.shape(2)});
  return tensor::concatenate({embeddings, zeros}, 1);
}

tensor::Array DevTextEncoder::encode(const std::string& prompt) {
  if (!isLoaded()) throw Flux2Error::modelNotLoaded("Dev text encoder not loaded");
  Flux2Debug::info("Encoding prompt: " + promptExcerpt(prompt, 50));
  tensor::Array embeddings =
      padToMaxLength(fluxtext::FluxTextEncoders::shared().extractPlainEmbeddings(prompt), maxSequenceLength());
  // Evaluation is forced here so that the work is done before encode returns, not at the caller's
  // first use.
  embeddings.eval();
  Flux2Debug::info("Embeddings shape: " + shapeText(embeddings));
  return embeddings;
}

void DevTextEncoder::unload() {
  fluxtext::FluxTextEncoders::shared().unloadModel();
  Flux2Debug::info("Dev text encoder unloaded");
}

std::string DevTextEncoder::modelInfo() const {
  if (!isLoaded()) return "Model not loaded";
  return "Dev Text Encoder:\n  Model: Mistral Small 3.2 (24B)\n  Quantization: " + quantization.displayName() +
         "\n  Memory: ~" + std::to_string(estimatedMemoryGB()) +
         "GB\n  Output dimension: " + std::to_string(outputDimension) + "\n  Layers extracted: [10, 20, 30]";
}

}  // namespace flux2
