/*
 * Holds the pipeline's fixed configuration and answers cheap questions about it: which weights it
 * needs, whether they are on disk and roughly how much memory it takes. The component methods turn
 * model, quantization and VAE variant into registry entries, and the presence checks build on
 * those. The transformer's forward pass also runs from here, either directly or through a compiled
 * function cached between calls. The closing helpers turn a tensor or encoded bytes into an image,
 * or into an empty optional.
 */
#include "Flux2Core/Pipeline/Flux2Pipeline.h"

#include <algorithm>

#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/VAE/VAEImageConversion.h"
#include "Platform/Image/ImageDecoder.h"
#include "Platform/System/ProcessInfo.h"
#include "Tensor/Ops.h"

namespace flux2 {

using tensor::Array;

// In the initializer list memoryOptimization names the parameter, not the member. The shift by 30
// turns bytes into whole GiB and drops any fraction: 17179869184 bytes gives 16.
Flux2Pipeline::Flux2Pipeline(Flux2Model model, Flux2QuantizationConfig quantization,
                             std::optional<MemoryOptimizationConfig> memoryOptimization,
                             ModelRegistry::VAEVariant vaeVariant, std::optional<std::string> hfToken,
                             std::optional<std::filesystem::path> kleinEncoderPath)
    : model(model),
      quantization(quantization),
      vaeVariant(vaeVariant),
      memoryOptimization(memoryOptimization.value_or(
          MemoryOptimizationConfig::recommended(static_cast<int64_t>(platform::physicalMemoryBytes() >> 30)))),
      scheduler_(1000, 1.0f),
      memoryManager_(Flux2MemoryManager::shared()),
      kleinEncoderPath_(std::move(kleinEncoderPath)) {
  // The callback keeps a pointer to this pipeline, which stays valid because the class can be
  // neither copied nor moved.
  downloader_.emplace(std::move(hfToken), ModelRegistry::hubBaseURL(), [this] { return cancelRequested.isCancelled(); });
}

Flux2Pipeline::~Flux2Pipeline() = default;

ModelRegistry::ModelComponent Flux2Pipeline::transformerComponent() const {
  return ModelRegistry::ModelComponent::transformer(
      ModelRegistry::TransformerVariant::variant(model, quantization.transformer));
}

ModelRegistry::ModelComponent Flux2Pipeline::vaeComponent() const {
  return ModelRegistry::ModelComponent::vae(vaeVariant);
}

std::vector<ModelRegistry::ModelComponent> Flux2Pipeline::missingModels() const {
  std::vector<ModelRegistry::ModelComponent> missing;
  for (const auto& component : {transformerComponent(), vaeComponent()}) {
    if (!Flux2ModelDownloader::isDownloaded(component)) missing.push_back(component);
  }
  return missing;
}

bool Flux2Pipeline::hasRequiredModels() const {
  return Flux2ModelDownloader::isDownloaded(transformerComponent()) &&
         Flux2ModelDownloader::isDownloaded(vaeComponent());
}

int64_t Flux2Pipeline::estimatedMemoryGB() const {
  // Takes the larger estimate, not the sum, since the encoder normally leaves before the
  // transformer arrives: 12 and 20 give 20 + 8 = 28.
  return std::max(quantization.textEncoder.estimatedMemoryGB(), quantization.transformer.estimatedMemoryGB()) + 8;
}

Array Flux2Pipeline::denoiseForward(Flux2Transformer2DModel& transformer, const Array& hiddenStates,
                                    const Array& encoderHiddenStates, const Array& timestep, const Array& guidance,
                                    const Array& imgIds, const Array& txtIds) {
  if (!compileDenoisingStep) return transformer(hiddenStates, encoderHiddenStates, timestep, guidance, imgIds, txtIds);

  const bool hasGuidance = !guidance.isNull();
  // A compiled function is tied to one transformer object and one input count, so a change in
  // either forces a new compile.
  const std::pair<const void*, bool> key{&transformer, hasGuidance};
  if (!compiledForward_ || compiledForwardKey_ != key) {
    Flux2Debug::info(std::string("Compiling denoising forward (guidance: ") + (hasGuidance ? "true" : "false") +
                     ")...");
    if (!(transformer.memoryOptimization == MemoryOptimizationConfig::disabled)) {
      Flux2Debug::info("compileDenoisingStep: overriding memoryOptimization " +
                       transformer.memoryOptimization.description() +
                       " \u2192 .disabled (intra-forward eval is incompatible with compile)");
      // This changes the transformer itself, so the setting stays disabled for later uncompiled
      // calls too.
      transformer.memoryOptimization = MemoryOptimizationConfig::disabled;
    }
    Flux2Transformer2DModel* captured = &transformer;
    compiledForward_ = tensor::compile([captured, hasGuidance](const std::vector<Array>& in) -> std::vector<Array> {
      // Inputs are read by position and must match the order pushed below. With guidance there are
      // six and imgIds sits at index 4; without it there are five and imgIds sits at index 3.
      size_t i = 0;
      const Array& hidden = in[i++];
      const Array& encoder = in[i++];
      const Array& t = in[i++];
      const Array g = hasGuidance ? in[i++] : Array();
      const Array& img = in[i++];
      const Array& txt = in[i++];
      return {(*captured)(hidden, encoder, t, g, img, txt)};
    });
    compiledForwardKey_ = key;
  }
  std::vector<Array> inputs{hiddenStates, encoderHiddenStates, timestep};
  if (hasGuidance) inputs.push_back(guidance);
  inputs.push_back(imgIds);
  inputs.push_back(txtIds);
  return compiledForward_(inputs).front();
}

std::optional<platform::RgbImage> Flux2Pipeline::postprocessVAEOutput(const Array& output) const {
  // Only the rank and the channel count are checked here, not the batch size.
  if (output.ndim() != 4 || output.shape(1) != 3) {
    Flux2Debug::info("Unexpected tensor shape: " + shapeText(output));
    return std::nullopt;
  }
  return VAEImageConversion::postprocessVAEOutput(output);
}

std::optional<platform::RgbImage> Flux2Pipeline::cgImage(const std::vector<uint8_t>& data) {
  return platform::ImageDecoder::decode(data);
}

}  // namespace flux2
