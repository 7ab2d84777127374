#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "FluxTextEncoders/VLM/FluxVLMProvider.h"
#include "Platform/Image/RgbImage.h"

namespace fluxtext {

// Scene and style scores of a comparison reply; -1 for a score that cannot be read, an empty
// reason for one that is missing.
struct FluxImageComparison {
  int64_t sceneScore = -1;
  int64_t styleScore = -1;
  std::string sceneReason;
  std::string styleReason;
  std::string rawResponse;

  // The JSON object of the reply (keys "scene_score", "scene_reason", "style_score",
  // "style_reason"); never fails.
  static FluxImageComparison parse(const std::string& reply);
};

// The ready-made requests every provider answers, each with thinking off and temperature 0.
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
