#include "FluxTextEncoders/VLM/FluxVLMRequests.h"

#include <nlohmann/json.hpp>

namespace fluxtext {

const std::string& FluxVLMRequests::imageDescriptionSystemPrompt() {
  static const std::string prompt =
      "You are an expert image analyst for FLUX.2 by Black Forest Labs. Describe the provided image so that FLUX.2 "
      "can recreate it faithfully. You MUST describe both WHAT is depicted AND HOW it looks.\n\nSCENE (what is "
      "depicted):\n1. Action and narrative: what is happening, what are people/characters doing, interactions\n2. "
      "People/characters: number, identity, gender, age, pose, expression, clothing, position relative to each "
      "other\n3. Objects: what objects are present, their state, spatial relationships\n4. Setting: location, "
      "indoor/outdoor, time of day, environment details\n\nSTYLE (how it looks):\n5. Art style: photographic, "
      "illustrated, 3D render, vector art, sketch, painting, etc.\n6. Composition: framing, perspective, camera "
      "angle, depth of field\n7. Colors and lighting: palette, contrast, light direction, shadows, color "
      "temperature\n8. Textures and materials: surfaces, fabrics, skin quality, line work\n9. Text in image: "
      "reproduce ALL visible text in quotation marks\n\nWrite a single flowing paragraph, scene first then style. Be "
      "concrete and specific.\nOutput only the description, nothing else.";
  return prompt;
}

FluxImageComparison FluxImageComparison::parse(const std::string& reply) {
  FluxImageComparison result;
  result.rawResponse = reply;
  const size_t open = reply.find('{'), close = reply.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return result;
  const auto json = nlohmann::json::parse(reply.substr(open, close - open + 1), nullptr, false);
  if (!json.is_object()) return result;
  auto score = [&](const char* key) -> int64_t {
    const auto it = json.find(key);
    if (it != json.end() && it->is_number()) return int64_t(it->get<double>());
    return -1;
  };
  auto reason = [&](const char* key) -> std::string {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : "";
  };
  result.sceneScore = score("scene_score");
  result.styleScore = score("style_score");
  result.sceneReason = reason("scene_reason");
  result.styleReason = reason("style_reason");
  return result;
}

std::string FluxVLMRequests::describeImageForFlux(FluxVLMProvider& provider, const platform::RgbImage& image,
                                                  const std::optional<std::string>& context, int64_t maxTokens) {
  return provider.generateText({image}, context.value_or("Describe this image."), imageDescriptionSystemPrompt(), false,
                               maxTokens, 0);
}

FluxImageComparison FluxVLMRequests::compareImagesForFlux(FluxVLMProvider& provider,
                                                          const platform::RgbImage& reference,
                                                          const platform::RgbImage& generated,
                                                          const std::string& systemPrompt, const std::string& prompt,
                                                          int64_t maxTokens) {
  return FluxImageComparison::parse(
      provider.generateText({reference, generated}, prompt, systemPrompt, false, maxTokens, 0));
}

std::string FluxVLMRequests::analyzeImage(FluxVLMProvider& provider, const platform::RgbImage& image,
                                          const std::string& prompt, const std::optional<std::string>& systemPrompt,
                                          int64_t maxTokens) {
  return provider.generateText({image}, prompt, systemPrompt, false, maxTokens, 0);
}

std::string FluxVLMRequests::generate(FluxVLMProvider& provider, const std::string& prompt,
                                      const std::optional<std::string>& systemPrompt, int64_t maxTokens) {
  return provider.generateText({}, prompt, systemPrompt, false, maxTokens, 0);
}

}  // namespace fluxtext
