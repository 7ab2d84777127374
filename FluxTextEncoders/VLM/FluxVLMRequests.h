#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "FluxTextEncoders/VLM/FluxVLMProvider.h"
#include "FluxTextEncoders/VLM/ImageComparison.h"
#include "Platform/Image/RgbImage.h"

namespace fluxtext {

// The ready-made requests every provider answers (thinking off, temperature 0), as free functions
// over a provider for the training code.
struct FluxVLMRequests {
  static const std::string& imageDescriptionSystemPrompt();

  // The image with the context (or "Describe this image.") under the description system prompt.
  static std::string describeImageForFlux(FluxVLMProvider& provider, const platform::RgbImage& image,
                                          const std::optional<std::string>& context, int64_t maxTokens);
  // Reference first, then the generated image.
  static FluxImageComparison compareImagesForFlux(FluxVLMProvider& provider, const platform::RgbImage& reference,
                                                  const platform::RgbImage& generated, const std::string& systemPrompt,
                                                  const std::string& prompt, int64_t maxTokens);
  static std::string analyzeImage(FluxVLMProvider& provider, const platform::RgbImage& image, const std::string& prompt,
                                  const std::optional<std::string>& systemPrompt, int64_t maxTokens);
  static std::string generate(FluxVLMProvider& provider, const std::string& prompt,
                              const std::optional<std::string>& systemPrompt, int64_t maxTokens);
};

}  // namespace fluxtext
