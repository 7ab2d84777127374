#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FluxTextEncoders/Configuration/KleinVariant.h"
#include "FluxTextEncoders/Configuration/TextEncoderModelRegistry.h"
#include "FluxTextEncoders/Embeddings/KleinEmbeddingExtractor.h"
#include "FluxTextEncoders/Embeddings/KleinVLEmbeddingExtractor.h"
#include "FluxTextEncoders/FluxEncoderError.h"
#include "FluxTextEncoders/Loading/TextEncoderModelDownloader.h"
#include "FluxTextEncoders/Model/Qwen3Model.h"
#include "FluxTextEncoders/Model/Qwen3VLModel.h"
#include "Platform/Tokenizers/Tokenizer.h"

namespace fluxtext {

// The one owner of the loaded text encoders of the process. Callers load a model into its set,
// call a route and unload; they never hold the models themselves. Not synchronised: one
// operation at a time.
class FluxTextEncoders {
 public:
  static constexpr const char* version = "0.1.0";
  static FluxTextEncoders& shared();

  // Klein: the Qwen3 model of a folder, its tokenizer (strict) and the extractor. Throws
  // FluxEncoderError::invalidInput for a missing path, else the loader's errors.
  void loadKleinModel(KleinVariant variant, const std::string& path);
  // By catalogue variant: the given Qwen3 checkpoint or the 8-bit one of the klein size, found
  // locally or fetched; a given token is exported as HF_TOKEN first.
  void loadKleinModel(KleinVariant variant, std::optional<Qwen3Variant> qwen3Variant,
                      const std::optional<std::string>& hfToken,
                      const TextEncoderModelDownloader::Progress& progress = {});
  // Klein-VL: the language half of a Qwen3-VL folder.
  void loadKleinVLModel(KleinVariant variant, const std::string& path);
  // Without a Qwen3-VL variant: the 8-bit copy of the klein size when it is on disk, else the
  // 4-bit copy when that is, else the 8-bit one fetched.
  void loadKleinVLModel(KleinVariant variant, std::optional<Qwen3VLVariant> qwen3VLVariant,
                        const std::optional<std::string>& hfToken,
                        const TextEncoderModelDownloader::Progress& progress = {});
  // Empties the Klein and Klein-VL sets.
  void unloadKleinModel();
  // Empties the Mistral set and the Klein set; the Klein-VL set stays.
  void unloadModel();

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

  // The Mistral set (model, vision-language model, Tekken tokenizer, generator, extractor,
  // image processor) comes first in this object's layout.

  // The Klein set.
  std::shared_ptr<Qwen3ForCausalLM> qwen3Model;
  std::shared_ptr<KleinEmbeddingExtractor> kleinExtractor;
  std::shared_ptr<const platform::tokenizers::Tokenizer> qwen3Tokenizer;
  std::optional<KleinVariant> loadedKleinVariant;
  // (the Qwen3 generator slot)

  // The Klein-VL set.
  std::shared_ptr<Qwen3VLForCausalLM> qwen3VLModel;
  std::shared_ptr<KleinVLEmbeddingExtractor> kleinVLExtractor;
  std::shared_ptr<const platform::tokenizers::Tokenizer> qwen3VLTokenizer;
  // (the Qwen3-VL generator slot)
  bool isKleinVLMode = false;

  // (the Qwen3.5 vision-language model slot)
};

}  // namespace fluxtext
