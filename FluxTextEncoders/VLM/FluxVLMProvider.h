#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FluxTextEncoders/Configuration/TextEncoderModelRegistry.h"
#include "FluxTextEncoders/VLM/ImageComparison.h"
#include "Platform/Image/RgbImage.h"

namespace fluxtext {

// An image-capable language model that answers prompts about zero or more images. Callers ask
// FluxVLM::active() for the current one instead of holding a model themselves.
class FluxVLMProvider {
 public:
  virtual ~FluxVLMProvider() = default;

  virtual std::string displayName() const = 0;
  virtual bool isLoaded() const = 0;
  // Makes the model ready (loading it when needed); may fail with the provider's errors.
  virtual void ensureLoaded() = 0;
  virtual void unload() = 0;
  virtual std::string generateText(const std::vector<platform::RgbImage>& images, const std::string& prompt,
                                   const std::optional<std::string>& systemPrompt, bool enableThinking,
                                   int64_t maxTokens, float temperature) = 0;

  // Ready-made requests, thinking off and temperature 0 (greedy).
  // The image as a FLUX.2 prompt; the context replaces "Describe this image." when given.
  std::string describeImageForFlux(const platform::RgbImage& image, const std::optional<std::string>& context,
                                   int64_t maxTokens);
  // Scene and style scores of the generated image against the reference (sent in that order).
  FluxImageComparison compareImagesForFlux(const platform::RgbImage& reference, const platform::RgbImage& generated,
                                           const std::optional<std::string>& systemPrompt, const std::string& prompt,
                                           int64_t maxTokens);
  std::string analyzeImage(const platform::RgbImage& image, const std::string& prompt,
                           const std::optional<std::string>& systemPrompt, int64_t maxTokens);
  std::string generate(const std::string& prompt, const std::optional<std::string>& systemPrompt, int64_t maxTokens);
};

// The process-wide choice of provider: a registered one, else the Qwen3.5 4B provider.
struct FluxVLM {
  static std::shared_ptr<FluxVLMProvider> active();
  // A provider replaces the registered one; none returns to the default.
  static void registerProvider(std::shared_ptr<FluxVLMProvider> provider);
  static bool hasCustomProvider();
};

// The Qwen3.5 vision-language model in the front object's Qwen3.5 slot, shared by every Qwen3.5
// provider whatever variant is in it: loading downloads the variant when it is missing;
// generation without a loaded model fails with FluxEncoderError::invalidInput "Qwen3.5 VLM not
// loaded".
class Qwen35VLMProvider : public FluxVLMProvider {
 public:
  explicit Qwen35VLMProvider(Qwen35Variant variant, std::optional<std::string> hfToken = std::nullopt);
  static std::shared_ptr<Qwen35VLMProvider> shared();  // 4-bit, no token

  std::string displayName() const override;  // "Qwen3.5 4B (3.5-4B-4bit)"
  bool isLoaded() const override;
  void ensureLoaded() override;
  void unload() override;
  std::string generateText(const std::vector<platform::RgbImage>& images, const std::string& prompt,
                           const std::optional<std::string>& systemPrompt, bool enableThinking, int64_t maxTokens,
                           float temperature) override;

  const Qwen35Variant variant;

 private:
  std::optional<std::string> hfToken;
};

}  // namespace fluxtext
