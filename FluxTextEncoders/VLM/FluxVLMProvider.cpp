/*
 * Keeps the process-wide provider slot and implements the default provider on top of the shared
 * FluxTextEncoders object. The ready-made requests of the base class all funnel into the virtual
 * generateText, so a new provider gets them by implementing that one method. Generation does not
 * load a model by itself: ensureLoaded has to come first for the default provider.
 */
#include "FluxTextEncoders/VLM/FluxVLMProvider.h"

#include <mutex>

#include "FluxTextEncoders/FluxEncoderError.h"
#include "FluxTextEncoders/FluxTextEncoders.h"

namespace fluxtext {

namespace {

std::mutex& providerLock() {
  static std::mutex lock;
  return lock;
}

// Hands out the slot itself, so callers must hold providerLock for as long as they use the
// reference.
std::shared_ptr<FluxVLMProvider>& registered() {
  static std::shared_ptr<FluxVLMProvider> provider;
  return provider;
}

FluxEncoderError notLoaded() { return FluxEncoderError::invalidInput("Qwen3.5 VLM not loaded"); }

}  // namespace

// Returns a shared_ptr copy, so a provider stays alive for its caller even if another thread
// replaces it right after the lock is released. The default is not stored in the slot, which keeps
// hasCustomProvider false.
std::shared_ptr<FluxVLMProvider> FluxVLM::active() {
  std::lock_guard<std::mutex> guard(providerLock());
  if (registered()) return registered();
  return Qwen35VLMProvider::shared();
}

void FluxVLM::registerProvider(std::shared_ptr<FluxVLMProvider> provider) {
  std::lock_guard<std::mutex> guard(providerLock());
  // The previous provider may be destroyed here while the lock is held. The mutex is not
  // recursive, so a provider's destructor must not call back into FluxVLM.
  registered() = std::move(provider);
}

bool FluxVLM::hasCustomProvider() {
  std::lock_guard<std::mutex> guard(providerLock());
  return registered() != nullptr;
}

Qwen35VLMProvider::Qwen35VLMProvider(Qwen35Variant variant, std::optional<std::string> hfToken)
    : variant(variant), hfToken(std::move(hfToken)) {}

std::shared_ptr<Qwen35VLMProvider> Qwen35VLMProvider::shared() {
  static const auto provider = std::make_shared<Qwen35VLMProvider>(Qwen35Variant::qwen35_4B_4bit);
  return provider;
}

std::string Qwen35VLMProvider::displayName() const {
  // Any variant other than the 4-bit one is shown as 8-bit, so a new variant needs its own case
  // here.
  return std::string("Qwen3.5 4B (") + (variant == Qwen35Variant::qwen35_4B_4bit ? "3.5-4B-4bit" : "3.5-4B-8bit") + ")";
}

bool Qwen35VLMProvider::isLoaded() const { return FluxTextEncoders::shared().isQwen35VLMLoaded(); }

void Qwen35VLMProvider::ensureLoaded() {
  auto& encoders = FluxTextEncoders::shared();
  // The test is whether the slot is filled, not with which variant; if a model is already loaded,
  // nothing is downloaded and that model stays.
  if (encoders.isQwen35VLMLoaded()) return;
  const auto folder = TextEncoderModelDownloader(hfToken).downloadQwen35(variant);
  encoders.loadQwen35VLM(folder.string());
}

void Qwen35VLMProvider::unload() { FluxTextEncoders::shared().unloadQwen35VLM(); }

std::string Qwen35VLMProvider::generateText(const std::vector<platform::RgbImage>& images, const std::string& prompt,
                                            const std::optional<std::string>& systemPrompt, bool enableThinking,
                                            int64_t maxTokens, float temperature) {
  const auto model = FluxTextEncoders::shared().qwen35VLMForEvaluation();
  if (!model) throw notLoaded();
  // The caller waits for the answer; the model runs on the caller's thread.
  return model->generateMultiImage(images, prompt, systemPrompt, enableThinking, maxTokens, temperature, 0.9f).text;
}

// Only the user prompt can be changed by the caller; the system prompt is fixed.
std::string FluxVLMProvider::describeImageForFlux(const platform::RgbImage& image,
                                                  const std::optional<std::string>& context, int64_t maxTokens) {
  return generateText({image}, context.value_or("Describe this image."),
                      FluxTextEncoders::fluxImageDescriptionSystemPrompt, false, maxTokens, 0.0f);
}

// A given system prompt replaces the built-in one entirely, and the answer goes through the same
// parser in both cases.
FluxImageComparison FluxVLMProvider::compareImagesForFlux(const platform::RgbImage& reference,
                                                          const platform::RgbImage& generated,
                                                          const std::optional<std::string>& systemPrompt,
                                                          const std::string& prompt, int64_t maxTokens) {
  return ImageComparisonParser::parse(
      generateText({reference, generated}, prompt,
                   systemPrompt.value_or(FluxTextEncoders::fluxImageComparisonSystemPrompt), false, maxTokens, 0.0f));
}

// Without a system prompt none is filled in, unlike in the two requests above.
std::string FluxVLMProvider::analyzeImage(const platform::RgbImage& image, const std::string& prompt,
                                          const std::optional<std::string>& systemPrompt, int64_t maxTokens) {
  return generateText({image}, prompt, systemPrompt, false, maxTokens, 0.0f);
}

std::string FluxVLMProvider::generate(const std::string& prompt, const std::optional<std::string>& systemPrompt,
                                      int64_t maxTokens) {
  // The empty image list makes this a text-only request.
  return generateText({}, prompt, systemPrompt, false, maxTokens, 0.0f);
}

}  // namespace fluxtext
