/*
 * Offers the provider's ready-made requests as functions that take the provider as an argument.
 * Each request forwards to the method of the same name, so prompts, defaults and errors are
 * decided there. The caller picks the provider and makes it ready; nothing here consults FluxVLM
 * or calls ensureLoaded.
 */
#include "FluxTextEncoders/VLM/FluxVLMRequests.h"

#include "FluxTextEncoders/FluxTextEncoders.h"

namespace fluxtext {

// The text is copied into a string once, so callers may keep the reference.
const std::string& FluxVLMRequests::imageDescriptionSystemPrompt() {
  static const std::string prompt(FluxTextEncoders::fluxImageDescriptionSystemPrompt);
  return prompt;
}

std::string FluxVLMRequests::describeImageForFlux(FluxVLMProvider& provider, const platform::RgbImage& image,
                                                  const std::optional<std::string>& context, int64_t maxTokens) {
  return provider.describeImageForFlux(image, context, maxTokens);
}

// The system prompt is a plain string here and becomes a filled optional in the call, so the
// provider's built-in comparison prompt is not used on this path.
FluxImageComparison FluxVLMRequests::compareImagesForFlux(FluxVLMProvider& provider,
                                                          const platform::RgbImage& reference,
                                                          const platform::RgbImage& generated,
                                                          const std::string& systemPrompt, const std::string& prompt,
                                                          int64_t maxTokens) {
  return provider.compareImagesForFlux(reference, generated, systemPrompt, prompt, maxTokens);
}

// A missing system prompt is passed on as missing.
std::string FluxVLMRequests::analyzeImage(FluxVLMProvider& provider, const platform::RgbImage& image,
                                          const std::string& prompt, const std::optional<std::string>& systemPrompt,
                                          int64_t maxTokens) {
  return provider.analyzeImage(image, prompt, systemPrompt, maxTokens);
}

std::string FluxVLMRequests::generate(FluxVLMProvider& provider, const std::string& prompt,
                                      const std::optional<std::string>& systemPrompt, int64_t maxTokens) {
  return provider.generate(prompt, systemPrompt, maxTokens);
}

}  // namespace fluxtext
