#include "FluxTextEncoders/VLM/FluxVLMProvider.h"

#include <mutex>

#include "FluxTextEncoders/FluxEncoderError.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "Tensor/Memory.h"

namespace fluxtext {

namespace {

std::mutex& providerLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<FluxVLMProvider>& registered() {
  static std::shared_ptr<FluxVLMProvider> provider;
  return provider;
}

FluxEncoderError notLoaded() { return FluxEncoderError::invalidInput("Qwen3.5 VLM not loaded"); }

}  // namespace

std::shared_ptr<FluxVLMProvider> FluxVLM::active() {
  std::lock_guard<std::mutex> guard(providerLock());
  if (registered()) return registered();
  return Qwen35VLMProvider::shared();
}

void FluxVLM::registerProvider(std::shared_ptr<FluxVLMProvider> provider) {
  std::lock_guard<std::mutex> guard(providerLock());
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
  return std::string("Qwen3.5 4B (") + (variant == Qwen35Variant::qwen35_4B_4bit ? "3.5-4B-4bit" : "3.5-4B-8bit") + ")";
}

void Qwen35VLMProvider::ensureLoaded() { throw notLoaded(); }

void Qwen35VLMProvider::unload() {
  tensor::memory::clearCache();
  FluxDebug::log("Qwen3.5 VLM unloaded");
}

std::string Qwen35VLMProvider::generateText(const std::vector<platform::RgbImage>&, const std::string&,
                                            const std::optional<std::string>&, bool, int64_t, float) {
  throw notLoaded();
}

}  // namespace fluxtext
