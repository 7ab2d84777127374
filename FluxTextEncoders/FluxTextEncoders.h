#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FluxTextEncoders/Configuration/KleinVariant.h"
#include "FluxTextEncoders/Configuration/MistralConfig.h"
#include "FluxTextEncoders/Configuration/TextEncoderModelRegistry.h"
#include "FluxTextEncoders/Embeddings/EmbeddingExtractor.h"
#include "FluxTextEncoders/Embeddings/KleinEmbeddingExtractor.h"
#include "FluxTextEncoders/Embeddings/KleinVLEmbeddingExtractor.h"
#include "FluxTextEncoders/FluxEncoderError.h"
#include "FluxTextEncoders/Generation/MistralGenerator.h"
#include "FluxTextEncoders/Generation/QwenGenerators.h"
#include "FluxTextEncoders/Loading/TextEncoderModelDownloader.h"
#include "FluxTextEncoders/Model/Qwen35/Qwen35VLM.h"
#include "FluxTextEncoders/Model/Qwen3Model.h"
#include "FluxTextEncoders/Model/Qwen3VLModel.h"
#include "FluxTextEncoders/VLM/ImageComparison.h"
#include "FluxTextEncoders/VLM/MistralVLM.h"
#include "FluxTextEncoders/Vision/ImageProcessor.h"
#include "Platform/Image/RgbImage.h"
#include "Platform/Tokenizers/Tokenizer.h"

namespace fluxtext {

// The one owner of the loaded text encoders of the process. Callers load a model into its set,
// call a route and unload; they never hold the models themselves. Not synchronised: one
// operation at a time.
class FluxTextEncoders {
 public:
  static constexpr const char* version = "0.1.0";
  static FluxTextEncoders& shared();

  // Mistral: the text model of a folder with its Tekken tokenizer, generator and extractor. The
  // tokenizer is stored first and stays when the model fails to load. Throws
  // TekkenTokenizerError, MistralModelError or the configuration's and array library's errors.
  void loadModel(const std::string& path);
  // By catalogue variant: found locally or fetched; a given token is exported as HF_TOKEN.
  void loadModel(ModelVariant variant, const std::optional<std::string>& hfToken,
                 const TextEncoderModelDownloader::Progress& progress = {},
                 const std::function<bool()>& shouldAbort = {});
  // Only the Tekken tokenizer of a folder.
  void loadTokenizerOnly(const std::string& path);

  // Klein: the Qwen3 model of a folder, its tokenizer (strict) and the extractor. Throws
  // FluxEncoderError::invalidInput for a missing path, else the loader's errors.
  void loadKleinModel(KleinVariant variant, const std::string& path);
  // By catalogue variant: the given Qwen3 checkpoint or the 8-bit one of the klein size, found
  // locally or fetched; a given token is exported as HF_TOKEN first. `shouldAbort` stops a fetch
  // (platform::hub::HubError Kind::aborted).
  void loadKleinModel(KleinVariant variant, std::optional<Qwen3Variant> qwen3Variant,
                      const std::optional<std::string>& hfToken,
                      const TextEncoderModelDownloader::Progress& progress = {},
                      const std::function<bool()>& shouldAbort = {});
  // Klein-VL: the language half of a Qwen3-VL folder.
  void loadKleinVLModel(KleinVariant variant, const std::string& path);
  // Without a Qwen3-VL variant: the 8-bit copy of the klein size when it is on disk, else the
  // 4-bit copy when that is, else the 8-bit one fetched.
  void loadKleinVLModel(KleinVariant variant, std::optional<Qwen3VLVariant> qwen3VLVariant,
                        const std::optional<std::string>& hfToken,
                        const TextEncoderModelDownloader::Progress& progress = {});
  // Empties the Klein and Klein-VL sets.
  void unloadKleinModel();
  // Empties the Mistral set and the Klein set; the Klein-VL set and the Qwen3.5 slot stay.
  void unloadModel();

  // The Mistral vision-language model of a folder: its language model becomes the Mistral text
  // model (generator and extractor over it), with the Tekken tokenizer and the image processor.
  void loadVLMModel(const std::string& path);
  void loadVLMModel(ModelVariant variant, const std::optional<std::string>& hfToken,
                    const TextEncoderModelDownloader::Progress& progress = {});
  bool isVLMLoaded() const { return vlmModel && tokenizer && imageProcessor; }

  // The Qwen3.5 vision-language model of a folder into its slot (unchanged when loading fails).
  void loadQwen35VLM(const std::string& path);
  void unloadQwen35VLM();
  bool isQwen35VLMLoaded() const { return qwen35VLM != nullptr; }
  std::shared_ptr<Qwen35VLM> qwen35VLMForEvaluation() const { return qwen35VLM; }

  // Image routes of the Mistral vision-language model (FluxEncoderError::vlmNotLoaded without
  // it). The seed of the parameters makes the sampled answer repeatable.
  GenerationResult analyzeImage(const platform::RgbImage& image, const std::string& prompt,
                                const std::optional<std::string>& systemPrompt, const GenerateParameters& parameters,
                                const TokenCallback& onToken = {});
  GenerationResult analyzeImage(const std::string& path, const std::string& prompt,
                                const std::optional<std::string>& systemPrompt, const GenerateParameters& parameters,
                                const TokenCallback& onToken = {});
  // The FLUX.2 dev prompt embedding of an image-edit prompt: [1, L, 3 × hidden].
  tensor::Array extractFluxEmbeddingsWithImage(const platform::RgbImage& image, const std::string& prompt);
  tensor::Array extractFluxEmbeddingsWithImage(const std::string& imagePath, const std::string& prompt);

  // Qwen3.5 routes (FluxEncoderError::invalidInput "Qwen3.5 VLM not loaded" without the model;
  // path forms read their files first).
  GenerationResult analyzeImageWithQwen35(const platform::RgbImage& image, const std::string& prompt,
                                          const std::optional<std::string>& systemPrompt, bool enableThinking,
                                          int64_t maxTokens, float temperature, const TokenCallback& onToken = {});
  GenerationResult analyzeImageWithQwen35(const std::string& path, const std::string& prompt,
                                          const std::optional<std::string>& systemPrompt, int64_t maxTokens,
                                          float temperature, const TokenCallback& onToken = {});
  GenerationResult generateWithQwen35(const std::string& prompt, const std::optional<std::string>& systemPrompt,
                                      bool enableThinking, int64_t maxTokens, float temperature,
                                      const TokenCallback& onToken = {});
  GenerationResult generateWithQwen35(const std::vector<platform::RgbImage>& images, const std::string& prompt,
                                      const std::optional<std::string>& systemPrompt, bool enableThinking,
                                      int64_t maxTokens, float temperature, const TokenCallback& onToken = {});
  GenerationResult describeImageForFlux(const platform::RgbImage& image, const std::optional<std::string>& context,
                                        int64_t maxTokens, const TokenCallback& onToken = {});
  GenerationResult describeImageForFlux(const std::string& path, const std::optional<std::string>& context,
                                        int64_t maxTokens, const TokenCallback& onToken = {});
  FluxImageComparison compareImagesForFlux(const platform::RgbImage& reference, const platform::RgbImage& generated,
                                           const TokenCallback& onToken = {});
  FluxImageComparison compareImagesForFlux(const std::string& referencePath, const std::string& generatedPath,
                                           const TokenCallback& onToken = {});
  static FluxImageComparison parseComparisonForEvaluation(const std::string& answer) {
    return ImageComparisonParser::parse(answer);
  }
  static const std::string fluxImageDescriptionSystemPrompt;
  static const std::string fluxImageComparisonSystemPrompt;

  bool isModelLoaded() const { return model && tokenizer; }
  bool isQwen3GenerationAvailable() const { return qwen3Generator != nullptr; }
  // The hyper-parameters of the loaded Mistral model.
  std::optional<MistralTextConfig> config() const;

  // Mistral routes; FluxEncoderError::modelNotLoaded without the Mistral model.
  GenerationResult generate(const std::string& prompt, const GenerateParameters& parameters,
                            const TokenCallback& onToken = {});
  GenerationResult chat(const std::vector<ChatMessage>& messages, const GenerateParameters& parameters,
                        bool stream = false, const TokenCallback& onToken = {});
  std::unique_ptr<TextStream> generateStream(const std::string& prompt, const GenerateParameters& parameters);
  tensor::Array extractEmbeddings(const std::string& prompt, const HiddenStatesConfig& config);
  // Layers 10, 20 and 30 of the untemplated prompt joined.
  tensor::Array extractPlainEmbeddings(const std::string& prompt);
  tensor::Array extractFluxEmbeddings(const std::string& prompt, int64_t maxLength = 512);
  std::vector<int32_t> getFluxTokenIds(const std::string& prompt, int64_t maxLength = 512) const;
  std::vector<int32_t> encode(const std::string& text, bool addSpecialTokens = true) const;
  std::string decode(const std::vector<int32_t>& ids, bool skipSpecialTokens = true) const;

  // Qwen3 and Qwen3-VL generation, thinking off (kleinNotLoaded, or invalidInput "Klein VL model
  // not loaded").
  GenerationResult generateQwen3(const std::string& prompt, const GenerateParameters& parameters,
                                 const TokenCallback& onToken = {});
  GenerationResult chatQwen3(const std::vector<ChatMessage>& messages, const GenerateParameters& parameters,
                             bool stream = false, const TokenCallback& onToken = {});
  GenerationResult generateQwen3VL(const std::string& prompt, const GenerateParameters& parameters,
                                   const TokenCallback& onToken = {});

  // Raw little-endian float32, a NumPy .npy file, or pretty-printed {"shape", "values"} JSON.
  void exportEmbeddings(const tensor::Array& embeddings, const std::string& path, ExportFormat format) const;
  // The table of Mistral Small 3.2 checkpoints, on standard output.
  void printAvailableModels() const;

  bool isKleinLoaded() const { return qwen3Model && qwen3Tokenizer && kleinExtractor; }
  bool isKleinVLLoaded() const { return qwen3VLModel && qwen3VLTokenizer && kleinVLExtractor; }
  std::optional<KleinVariant> kleinVariant() const { return loadedKleinVariant; }
  std::optional<int> kleinEmbeddingDimension() const;
  bool kleinVLMode() const { return isKleinVLMode; }

  tensor::Array extractKleinEmbeddings(const std::string& prompt, int64_t maxLength);
  std::vector<int32_t> getKleinTokenIds(const std::string& prompt, int64_t maxLength) const;
  tensor::Array extractKleinVLEmbeddings(const std::string& prompt, int64_t maxLength);

  // The decoders the sets hold (for the generators built over them).
  std::shared_ptr<Qwen3ForCausalLM> kleinModel() const { return qwen3Model; }
  std::shared_ptr<Qwen3VLForCausalLM> kleinVLModel() const { return qwen3VLModel; }

 private:
  FluxTextEncoders() = default;
  void clearBufferCache();

  // The Mistral set.
  std::shared_ptr<MistralForCausalLM> model;
  std::shared_ptr<MistralVLM> vlmModel;
  std::shared_ptr<ImageProcessor> imageProcessor;
  std::shared_ptr<TekkenTokenizer> tokenizer;
  std::shared_ptr<MistralGenerator> generator;
  std::shared_ptr<EmbeddingExtractor> extractor;

  // The Klein set.
  std::shared_ptr<Qwen3ForCausalLM> qwen3Model;
  std::shared_ptr<KleinEmbeddingExtractor> kleinExtractor;
  std::shared_ptr<const platform::tokenizers::Tokenizer> qwen3Tokenizer;
  std::optional<KleinVariant> loadedKleinVariant;
  std::shared_ptr<Qwen3Generator> qwen3Generator;

  // The Klein-VL set.
  std::shared_ptr<Qwen3VLForCausalLM> qwen3VLModel;
  std::shared_ptr<KleinVLEmbeddingExtractor> kleinVLExtractor;
  std::shared_ptr<const platform::tokenizers::Tokenizer> qwen3VLTokenizer;
  std::shared_ptr<Qwen3VLGenerator> qwen3VLGenerator;
  bool isKleinVLMode = false;

  // The Qwen3.5 vision-language model.
  std::shared_ptr<Qwen35VLM> qwen35VLM;
};

}  // namespace fluxtext
