#include "FluxTextEncoders/FluxTextEncoders.h"

#include <cstdlib>
#include <filesystem>

#include "FluxTextEncoders/Configuration/TextEncoderMemoryConfig.h"
#include "FluxTextEncoders/Embeddings/KleinVariantProperties.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "Tensor/Memory.h"

namespace fluxtext {

namespace {
constexpr size_t kleinCacheLimit = 536870912;  // 512 MiB
}

FluxTextEncoders& FluxTextEncoders::shared() {
  static FluxTextEncoders* instance = new FluxTextEncoders();
  return *instance;
}

void FluxTextEncoders::clearBufferCache() { tensor::memory::clearCache(); }

void FluxTextEncoders::loadKleinModel(KleinVariant variant, const std::string& path) {
  const std::string name = KleinVariantProperties::displayName(variant);
  FluxDebug::log("[Klein] Loading Qwen3 model for " + name);
  FluxDebug::log("[Klein] Model path: " + path);
  if (!std::filesystem::exists(path)) {
    FluxDebug::error("[Klein] Path does not exist: " + path);
    throw FluxEncoderError::invalidInput("Model path does not exist: " + path);
  }
  const std::filesystem::path folder(path);
  FluxDebug::log(std::string("[Klein] config.json exists: ") +
                 (std::filesystem::exists(folder / "config.json") ? "true" : "false"));
  FluxDebug::log(std::string("[Klein] tokenizer.json exists: ") +
                 (std::filesystem::exists(folder / "tokenizer.json") ? "true" : "false"));
  FluxDebug::log("[Klein] Loading model weights...");
  qwen3Model = Qwen3ForCausalLM::load(path);
  FluxDebug::log("[Klein] Model weights loaded successfully");
  tensor::memory::setCacheLimit(kleinCacheLimit);
  FluxDebug::log("[Klein] GPU cache limit set to 512 MB");
  qwen3Model->model->memoryConfig = TextEncoderMemoryConfig::aggressive;
  FluxDebug::log("[Klein] Memory optimization enabled (aggressive: eval every 4 layers + cache clear)");
  FluxDebug::log("[Klein] Loading tokenizer from local path...");
  qwen3Tokenizer = platform::tokenizers::Tokenizer::fromFolder(folder, true);
  FluxDebug::log("[Klein] Tokenizer loaded successfully");
  kleinExtractor = std::make_shared<KleinEmbeddingExtractor>(qwen3Model, qwen3Tokenizer, variant);
  loadedKleinVariant = variant;
  FluxDebug::log("[Klein] Extractor and generator created");
  FluxDebug::log("[Klein] Klein model loaded successfully for " + name);
}

void FluxTextEncoders::loadKleinVLModel(KleinVariant variant, const std::string& path) {
  const std::string name = KleinVariantProperties::displayName(variant);
  FluxDebug::log("[Klein-VL] Loading Qwen3-VL model for " + name);
  FluxDebug::log("[Klein-VL] Model path: " + path);
  if (!std::filesystem::exists(path)) throw FluxEncoderError::invalidInput("Model path does not exist: " + path);
  FluxDebug::log("[Klein-VL] Loading model weights (language only, skipping vision encoder)...");
  qwen3VLModel = Qwen3VLForCausalLM::load(path);
  FluxDebug::log("[Klein-VL] Model weights loaded successfully");
  tensor::memory::setCacheLimit(kleinCacheLimit);
  qwen3VLModel->model->memoryConfig = TextEncoderMemoryConfig::aggressive;
  FluxDebug::log("[Klein-VL] Memory optimization enabled");
  FluxDebug::log("[Klein-VL] Loading tokenizer...");
  qwen3VLTokenizer = platform::tokenizers::Tokenizer::fromFolder(path, true);
  FluxDebug::log("[Klein-VL] Tokenizer loaded");
  kleinVLExtractor = std::make_shared<KleinVLEmbeddingExtractor>(qwen3VLModel, qwen3VLTokenizer, variant);
  loadedKleinVariant = variant;
  isKleinVLMode = true;
  FluxDebug::log("[Klein-VL] VL extractor and generator created");
  FluxDebug::log("[Klein-VL] Klein VL model loaded successfully for " + name);
}

void FluxTextEncoders::loadKleinModel(KleinVariant variant, std::optional<Qwen3Variant> qwen3Variant,
                                      const std::optional<std::string>& hfToken,
                                      const TextEncoderModelDownloader::Progress& progress) {
  const Qwen3Variant chosen = qwen3Variant.value_or(variant == KleinVariant::klein9B ? Qwen3Variant::qwen3_8B_8bit
                                                                                     : Qwen3Variant::qwen3_4B_8bit);
  const auto entry = TextEncoderModelRegistry::shared().qwen3Model(chosen);
  if (!entry) throw FluxEncoderError::invalidInput("Qwen3 model variant not found: " + chosen.rawValue());
  FluxDebug::log("[Klein] Loading variant: " + chosen.rawValue() + ", repoId: " + entry->repoId);
  if (hfToken) ::setenv("HF_TOKEN", hfToken->c_str(), 1);
  const auto folder = TextEncoderModelDownloader().downloadQwen3(*entry, progress);
  FluxDebug::log("[Klein] Model path resolved: " + folder.string());
  loadKleinModel(variant, folder.string());
}

void FluxTextEncoders::loadKleinVLModel(KleinVariant variant, std::optional<Qwen3VLVariant> qwen3VLVariant,
                                        const std::optional<std::string>& hfToken,
                                        const TextEncoderModelDownloader::Progress& progress) {
  const bool large = variant == KleinVariant::klein9B;
  const Qwen3VLVariant eightBit = large ? Qwen3VLVariant::qwen3VL_8B_8bit : Qwen3VLVariant::qwen3VL_4B_8bit;
  const Qwen3VLVariant fourBit = large ? Qwen3VLVariant::qwen3VL_8B_4bit : Qwen3VLVariant::qwen3VL_4B_4bit;
  Qwen3VLVariant chosen = eightBit;
  if (qwen3VLVariant) {
    chosen = *qwen3VLVariant;
  } else if (!TextEncoderModelDownloader::findQwen3VLModelPath(eightBit) &&
             TextEncoderModelDownloader::findQwen3VLModelPath(fourBit)) {
    chosen = fourBit;
  }
  const auto entry = TextEncoderModelRegistry::shared().qwen3VLModel(chosen);
  if (!entry) throw FluxEncoderError::invalidInput("Qwen3-VL model variant not found: " + chosen.rawValue());
  FluxDebug::log("[Klein-VL] Loading variant: " + chosen.rawValue() + ", repoId: " + entry->repoId);
  if (hfToken) ::setenv("HF_TOKEN", hfToken->c_str(), 1);
  const auto folder = TextEncoderModelDownloader().downloadQwen3VL(*entry, progress);
  FluxDebug::log("[Klein-VL] Model path resolved: " + folder.string());
  loadKleinVLModel(variant, folder.string());
}

void FluxTextEncoders::unloadKleinModel() {
  qwen3Model.reset();
  kleinExtractor.reset();
  qwen3Tokenizer.reset();
  loadedKleinVariant.reset();
  qwen3VLModel.reset();
  kleinVLExtractor.reset();
  qwen3VLTokenizer.reset();
  isKleinVLMode = false;
  clearBufferCache();
  FluxDebug::log("Klein model unloaded");
}

void FluxTextEncoders::unloadModel() {
  qwen3Model.reset();
  kleinExtractor.reset();
  qwen3Tokenizer.reset();
  loadedKleinVariant.reset();
  clearBufferCache();
  FluxDebug::log("Model unloaded");
}

std::optional<int> FluxTextEncoders::kleinEmbeddingDimension() const {
  if (!kleinExtractor) return std::nullopt;
  return kleinExtractor->kleinVariant() == KleinVariant::klein9B ? 12288 : 7680;
}

tensor::Array FluxTextEncoders::extractKleinEmbeddings(const std::string& prompt, int64_t maxLength) {
  if (!kleinExtractor) throw FluxEncoderError::kleinNotLoaded();
  return kleinExtractor->extractKleinEmbeddings(prompt, maxLength);
}

std::vector<int32_t> FluxTextEncoders::getKleinTokenIds(const std::string& prompt, int64_t maxLength) const {
  if (!kleinExtractor) throw FluxEncoderError::kleinNotLoaded();
  return kleinExtractor->getKleinTokenIds(prompt, maxLength);
}

tensor::Array FluxTextEncoders::extractKleinVLEmbeddings(const std::string& prompt, int64_t maxLength) {
  if (!kleinVLExtractor) throw FluxEncoderError::invalidInput("Klein VL model not loaded");
  return kleinVLExtractor->extractKleinEmbeddings(prompt, maxLength);
}

}  // namespace fluxtext
