/*
 * Loads and unloads the text models behind one process-wide object and passes encoding, generation
 * and embedding calls on to them. Mistral, Qwen3 and Qwen3-VL each have their own slots. A full
 * load fills the model and tokenizer, then builds the extractor and generator on them. The
 * overloads that take a variant without a path obtain a folder through the downloader and hand it
 * to the path overloads. Model requests throw a FluxEncoderError when their slot is empty, so a
 * load must come first. Nothing here takes a lock, so callers must keep loads and unloads apart
 * from requests.
 */
#include "FluxTextEncoders/FluxTextEncoders.h"

#include <cstdlib>
#include <filesystem>

#include "FluxTextEncoders/Configuration/TextEncoderMemoryConfig.h"
#include "FluxTextEncoders/Embeddings/KleinVariantProperties.h"
#include "FluxTextEncoders/Loading/TextEncoderFolder.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "Platform/Logging/ProgressLog.h"
#include "Tensor/Memory.h"

namespace fluxtext {

namespace {
constexpr size_t kleinCacheLimit = 536870912;  // 512 MiB
}

// Created on first use, which the language makes thread-safe for a local static. The object is
// never deleted, so its destructor does not run at exit, when other statics may already be gone.
FluxTextEncoders& FluxTextEncoders::shared() {
  static FluxTextEncoders* instance = new FluxTextEncoders();
  return *instance;
}

void FluxTextEncoders::clearBufferCache() { tensor::memory::clearCache(); }

// The tokenizer and the model come first because the generator and the extractor are both built
// from them. A failed step throws before the later slots are touched.
void FluxTextEncoders::loadModel(const std::string& path) {
  FluxDebug::log("Loading model from " + path);
  tokenizer = TekkenTokenizer::fromPretrained(path);
  model = MistralForCausalLM::load(path);
  generator = std::make_shared<MistralGenerator>(model, tokenizer);
  extractor = std::make_shared<EmbeddingExtractor>(model, tokenizer);
  FluxDebug::log("Model loaded successfully");
}

// Progress and abort apply to the download alone; once the folder is there, the path overload
// loads it without either.
void FluxTextEncoders::loadModel(ModelVariant variant, const std::optional<std::string>& hfToken,
                                 const TextEncoderModelDownloader::Progress& progress,
                                 const std::function<bool()>& shouldAbort) {
  const auto folder = TextEncoderModelDownloader(hfToken, shouldAbort).download(variant, progress);
  loadModel(folder.string());
}

// Enough for encode and decode, which look at the tokenizer slot alone. Generation and embedding
// calls still need loadModel.
void FluxTextEncoders::loadTokenizerOnly(const std::string& path) {
  tokenizer = TekkenTokenizer::fromPretrained(path);
  FluxDebug::log("Tokenizer loaded from " + path);
}

// Loads the Qwen3 text encoder from a local folder and prepares it for embedding and for
// generation. The path is checked first, so a wrong one fails with a clear message before the
// slots change.
void FluxTextEncoders::loadKleinModel(KleinVariant variant, const std::string& path) {
  const std::string name = KleinVariantProperties::displayName(variant);
  FluxDebug::log("[Klein] Loading Qwen3 model for " + name);
  FluxDebug::log("[Klein] Model path: " + path);
  if (!std::filesystem::exists(path)) {
    FluxDebug::error("[Klein] Path does not exist: " + path);
    throw FluxEncoderError::invalidInput("Model path does not exist: " + path);
  }
  // The klein repository keeps its text encoder in text_encoder/ and the tokenizer beside it.
  const TextEncoderFolder folder = TextEncoderFolder::resolve(path);
  // The two existence checks only feed the log. Passing an error_code keeps a filesystem error
  // from being thrown here; a file that is really needed is left to the loaders below.
  std::error_code ec;
  FluxDebug::log(std::string("[Klein] config.json exists: ") +
                 (std::filesystem::exists(folder.weights / "config.json", ec) ? "true" : "false"));
  FluxDebug::log(std::string("[Klein] tokenizer.json exists: ") +
                 (std::filesystem::exists(folder.tokenizer / "tokenizer.json", ec) ? "true" : "false"));
  FluxDebug::log("[Klein] Loading model weights...");
  platform::logging::ProgressLog::loading("text encoder", folder.weights);
  qwen3Model = Qwen3ForCausalLM::load(folder.weights.string());
  FluxDebug::log("[Klein] Model weights loaded successfully");
  tensor::memory::setCacheLimit(kleinCacheLimit);
  FluxDebug::log("[Klein] GPU cache limit set to 512 MB");
  // Set after the load because loading puts a new model object in the slot, and the setting
  // belongs to that object.
  qwen3Model->model->memoryConfig = TextEncoderMemoryConfig::aggressive;
  FluxDebug::log("[Klein] Memory optimization enabled (aggressive: eval every 4 layers + cache clear)");
  FluxDebug::log("[Klein] Loading tokenizer from local path...");
  qwen3Tokenizer = platform::tokenizers::Tokenizer::fromFolder(folder.tokenizer, true);
  FluxDebug::log("[Klein] Tokenizer loaded successfully");
  // The extractor and the generator receive the same model and tokenizer pointers, so the weights
  // are not loaded twice.
  kleinExtractor = std::make_shared<KleinEmbeddingExtractor>(qwen3Model, qwen3Tokenizer, variant);
  kleinExtractor->readWeights();
  qwen3Generator = std::make_shared<Qwen3Generator>(qwen3Model, qwen3Tokenizer);
  // Recorded after the model, tokenizer, extractor and generator are in place, so a load that
  // throws does not announce its variant.
  loadedKleinVariant = variant;
  FluxDebug::log("[Klein] Extractor and generator created");
  FluxDebug::log("[Klein] Klein model loaded successfully for " + name);
}

// Follows the same order as the Qwen3 load but fills separate slots. Weights and tokenizer are
// both read from the given folder, without the TextEncoderFolder step. loadedKleinVariant is
// shared with the Qwen3 load, so it holds the variant of whichever load finished last.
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
  qwen3VLGenerator = std::make_shared<Qwen3VLGenerator>(qwen3VLModel, qwen3VLTokenizer);
  loadedKleinVariant = variant;
  // unloadKleinModel sets this back to false.
  isKleinVLMode = true;
  FluxDebug::log("[Klein-VL] VL extractor and generator created");
  FluxDebug::log("[Klein-VL] Klein VL model loaded successfully for " + name);
}

// Picks a checkpoint, fetches it and passes its folder to the path overload. Errors from the
// registry lookup, the download and the load all reach the caller as exceptions.
void FluxTextEncoders::loadKleinModel(KleinVariant variant, std::optional<Qwen3Variant> qwen3Variant,
                                      const std::optional<std::string>& hfToken,
                                      const TextEncoderModelDownloader::Progress& progress,
                                      const std::function<bool()>& shouldAbort) {
  // Without an explicit choice the 8-bit checkpoint of the matching size is taken: qwen3_8B_8bit
  // for klein9B, otherwise qwen3_4B_8bit. An explicit choice is used as given.
  const Qwen3Variant chosen = qwen3Variant.value_or(variant == KleinVariant::klein9B ? Qwen3Variant::qwen3_8B_8bit
                                                                                     : Qwen3Variant::qwen3_4B_8bit);
  const auto entry = TextEncoderModelRegistry::shared().qwen3Model(chosen);
  if (!entry) throw FluxEncoderError::invalidInput("Qwen3 model variant not found: " + chosen.rawValue());
  FluxDebug::log("[Klein] Loading variant: " + chosen.rawValue() + ", repoId: " + entry->repoId);
  // The token is put in the process environment, and the downloader is constructed with nullopt.
  // The final 1 replaces a value that is already set; without a token the environment is left
  // alone.
  if (hfToken) ::setenv("HF_TOKEN", hfToken->c_str(), 1);
  const auto folder = TextEncoderModelDownloader(std::nullopt, shouldAbort).downloadQwen3(*entry, progress);
  FluxDebug::log("[Klein] Model path resolved: " + folder.string());
  loadKleinModel(variant, folder.string());
}

// Works like the Qwen3 overload above, but takes no abort callback and looks at what is already on
// disk before it settles on a default checkpoint.
void FluxTextEncoders::loadKleinVLModel(KleinVariant variant, std::optional<Qwen3VLVariant> qwen3VLVariant,
                                        const std::optional<std::string>& hfToken,
                                        const TextEncoderModelDownloader::Progress& progress) {
  const bool large = variant == KleinVariant::klein9B;
  const Qwen3VLVariant eightBit = large ? Qwen3VLVariant::qwen3VL_8B_8bit : Qwen3VLVariant::qwen3VL_4B_8bit;
  const Qwen3VLVariant fourBit = large ? Qwen3VLVariant::qwen3VL_8B_4bit : Qwen3VLVariant::qwen3VL_4B_4bit;
  Qwen3VLVariant chosen = eightBit;
  // An explicit choice wins. Otherwise 4-bit is taken only when the 8-bit checkpoint is not found
  // and the 4-bit one is, which avoids a download. For klein4B with only qwen3VL_4B_4bit present,
  // that one is chosen; with neither present, qwen3VL_4B_8bit stays chosen and goes to the
  // downloader.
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

// Drops both the Qwen3 and the Qwen3-VL slots, whichever was loaded; resetting an empty slot does
// nothing. The extractors hold shared pointers to their models, so resetting the model slot alone
// would not free the weights.
void FluxTextEncoders::unloadKleinModel() {
  qwen3Model.reset();
  kleinExtractor.reset();
  qwen3Tokenizer.reset();
  loadedKleinVariant.reset();
  qwen3Generator.reset();
  qwen3VLModel.reset();
  kleinVLExtractor.reset();
  qwen3VLTokenizer.reset();
  qwen3VLGenerator.reset();
  isKleinVLMode = false;
  // Comes after the resets, so that buffers they have just released can leave the cache as well.
  clearBufferCache();
  FluxDebug::log("Klein model unloaded");
}

// Releases the Mistral slots, the vision model with its image processor, and the Qwen3 slots, then
// clears the cache last for the same reason as unloadKleinModel. Calling it with nothing loaded is
// harmless to the empty slots.
void FluxTextEncoders::unloadModel() {
  model.reset();
  vlmModel.reset();
  imageProcessor.reset();
  tokenizer.reset();
  generator.reset();
  extractor.reset();
  qwen3Model.reset();
  kleinExtractor.reset();
  qwen3Tokenizer.reset();
  loadedKleinVariant.reset();
  qwen3Generator.reset();
  clearBufferCache();
  FluxDebug::log("Model unloaded");
}

// Answers from the Qwen3 extractor and gives nullopt when there is none. The numbers are three
// joined layers of 4096 or 2560 features and must agree with
// KleinVariantProperties::outputDimension.
std::optional<int> FluxTextEncoders::kleinEmbeddingDimension() const {
  if (!kleinExtractor) return std::nullopt;
  return kleinExtractor->kleinVariant() == KleinVariant::klein9B ? 12288 : 7680;
}

tensor::Array FluxTextEncoders::extractKleinEmbeddings(const std::string& prompt, int64_t maxLength) {
  if (!kleinExtractor) throw FluxEncoderError::kleinNotLoaded();
  return kleinExtractor->extractKleinEmbeddings(prompt, maxLength);
}

// Needs the whole klein load, not just its tokenizer, because the ids come from the extractor.
std::vector<int32_t> FluxTextEncoders::getKleinTokenIds(const std::string& prompt, int64_t maxLength) const {
  if (!kleinExtractor) throw FluxEncoderError::kleinNotLoaded();
  return kleinExtractor->getKleinTokenIds(prompt, maxLength);
}

// A missing model is reported with the kind invalidInput, as generateQwen3VL does, so code that
// tests kind() will not see kleinNotLoaded here.
tensor::Array FluxTextEncoders::extractKleinVLEmbeddings(const std::string& prompt, int64_t maxLength) {
  if (!kleinVLExtractor) throw FluxEncoderError::invalidInput("Klein VL model not loaded");
  return kleinVLExtractor->extractKleinEmbeddings(prompt, maxLength);
}

// Returns the configuration by value, so the result stays usable after the model is unloaded.
std::optional<MistralTextConfig> FluxTextEncoders::config() const {
  if (!model) return std::nullopt;
  return model->config;
}

namespace {

// Gives access to a slot's object or throws the supplied error. The caller builds that error
// before the check, so it is constructed on successful calls too. The reference is good only while
// the object lives: use it at once and do not keep it across an unload or a reload.
template <typename T>
T& required(const std::shared_ptr<T>& slot, const FluxEncoderError& missing) {
  if (!slot) throw missing;
  return *slot;
}

FluxEncoderError kleinVLNotLoaded() { return FluxEncoderError::invalidInput("Klein VL model not loaded"); }

}  // namespace

GenerationResult FluxTextEncoders::generate(const std::string& prompt, const GenerateParameters& parameters,
                                            const TokenCallback& onToken) {
  return required(generator, FluxEncoderError::modelNotLoaded()).generate(prompt, parameters, onToken);
}

GenerationResult FluxTextEncoders::chat(const std::vector<ChatMessage>& messages, const GenerateParameters& parameters,
                                        bool stream, const TokenCallback& onToken) {
  return required(generator, FluxEncoderError::modelNotLoaded()).chat(messages, parameters, stream, onToken);
}

// The caller owns the returned stream. An empty generator slot throws here, before a stream
// exists.
std::unique_ptr<TextStream> FluxTextEncoders::generateStream(const std::string& prompt,
                                                             const GenerateParameters& parameters) {
  return required(generator, FluxEncoderError::modelNotLoaded()).generateStream(prompt, parameters);
}

tensor::Array FluxTextEncoders::extractEmbeddings(const std::string& prompt, const HiddenStatesConfig& config) {
  return required(extractor, FluxEncoderError::modelNotLoaded()).extractEmbeddings(prompt, config);
}

// Same path as extractEmbeddings with a fixed recipe: states 10, 20 and 30 joined, with no
// normalization and no pooling.
tensor::Array FluxTextEncoders::extractPlainEmbeddings(const std::string& prompt) {
  return required(extractor, FluxEncoderError::modelNotLoaded())
      .extractEmbeddings(prompt, HiddenStatesConfig::plainDefault());
}

tensor::Array FluxTextEncoders::extractFluxEmbeddings(const std::string& prompt, int64_t maxLength) {
  return required(extractor, FluxEncoderError::modelNotLoaded()).extractFluxEmbeddings(prompt, maxLength);
}

// Goes through the extractor, so unlike encode it does not work after loadTokenizerOnly alone.
std::vector<int32_t> FluxTextEncoders::getFluxTokenIds(const std::string& prompt, int64_t maxLength) const {
  return required(extractor, FluxEncoderError::modelNotLoaded()).getFluxTokenIds(prompt, maxLength);
}

// Works after either loadModel or loadTokenizerOnly. A missing tokenizer is reported as
// modelNotLoaded.
std::vector<int32_t> FluxTextEncoders::encode(const std::string& text, bool addSpecialTokens) const {
  return required(tokenizer, FluxEncoderError::modelNotLoaded()).encode(text, addSpecialTokens);
}

std::string FluxTextEncoders::decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const {
  return required(tokenizer, FluxEncoderError::modelNotLoaded()).decode(ids, skipSpecialTokens);
}

// The false is fixed here and not offered to callers; chatQwen3 passes the same value in the same
// position.
GenerationResult FluxTextEncoders::generateQwen3(const std::string& prompt, const GenerateParameters& parameters,
                                                 const TokenCallback& onToken) {
  return required(qwen3Generator, FluxEncoderError::kleinNotLoaded()).generate(prompt, parameters, false, onToken);
}

GenerationResult FluxTextEncoders::chatQwen3(const std::vector<ChatMessage>& messages,
                                             const GenerateParameters& parameters, bool stream,
                                             const TokenCallback& onToken) {
  return required(qwen3Generator, FluxEncoderError::kleinNotLoaded())
      .chat(messages, parameters, false, stream, onToken);
}

// Uses the Qwen3-VL generator, so loadKleinVLModel must have run; a loaded Qwen3 model does not
// serve this call.
GenerationResult FluxTextEncoders::generateQwen3VL(const std::string& prompt, const GenerateParameters& parameters,
                                                   const TokenCallback& onToken) {
  return required(qwen3VLGenerator, kleinVLNotLoaded()).generate(prompt, parameters, onToken);
}

// Uses only its arguments, so it works with no model loaded. The JSON layout is fixed to
// shapeAndValues, whatever format is asked for.
void FluxTextEncoders::exportEmbeddings(const tensor::Array& embeddings, const std::string& path,
                                        ExportFormat format) const {
  EmbeddingExport::write(embeddings, path, format, EmbeddingExport::JsonLayout::shapeAndValues);
}

void FluxTextEncoders::printAvailableModels() const { TextEncoderModelRegistry::shared().printAvailableModels(); }

}  // namespace fluxtext
