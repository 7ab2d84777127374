/*
 * Turns a prompt into the klein embedding by running a Qwen3 model and joining three of its hidden
 * states. The prompt passes through KleinPromptTokens, whose ids and mask go to the model.
 * readWeights can be called beforehand to bring in the weights of the layers that this run needs.
 */
#include "FluxTextEncoders/Embeddings/KleinEmbeddingExtractor.h"

#include <algorithm>
#include <thread>

#include "FluxTextEncoders/Embeddings/KleinEmbeddingError.h"
#include "FluxTextEncoders/Embeddings/KleinPromptTokens.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"

#include "Tensor/Backend/Threads.h"
#include "Tensor/IO.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"

namespace fluxtext {

namespace {
// Keep these ascending: readWeights takes the last entry as the number of layers to read, and the
// joined features follow this order.
const std::vector<int> kleinLayers{9, 18, 27};
}

KleinEmbeddingExtractor::KleinEmbeddingExtractor(std::shared_ptr<Qwen3ForCausalLM> model,
                                                 std::shared_ptr<const platform::tokenizers::Tokenizer> tokenizer,
                                                 KleinVariant variant)
    : model(std::move(model)), tokenizer(std::move(tokenizer)), variant(variant) {}

// Makes the same tokens as extractKleinEmbeddings; the empty prefix only silences the log.
std::vector<int32_t> KleinEmbeddingExtractor::getKleinTokenIds(const std::string& prompt, int64_t maxLength) const {
  return KleinPromptTokens::make(*tokenizer, prompt, maxLength, "", false).ids;
}

void KleinEmbeddingExtractor::readWeights() const {
  const auto& layers = model->model->layers;
  // A model with 36 layers gives min(36, 27) = 27, so layers 0 to 26 are read; a shallower one is
  // read whole.
  const size_t used = std::min(layers.size(), size_t(kleinLayers.back()));
  // Several readers at once: one reader leaves most of the disk's and the page cache's speed unused.
  // They are the library's own threads, started with the engine: a thread started now could find
  // no memory for itself.
  const size_t readers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  // hardware_concurrency may return 0, and the lower bound of 1 keeps the modulo below from
  // dividing by zero. With 8 readers, layers 0, 8, 16 and 24 fall to the first share.
  std::vector<std::vector<tensor::Array>> shares(readers);
  for (size_t i = 0; i < used; ++i)
    for (const auto& [key, array] : layers[i]->parameters()) shares[i % readers].push_back(array);
  tensor::backend::parallelFor(static_cast<int64_t>(shares.size()), 1, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) tensor::io::populateMappedPages(shares[static_cast<size_t>(r)]);
  });
}

tensor::Array KleinEmbeddingExtractor::extractKleinEmbeddings(const std::string& prompt, int64_t maxLength) {
  const auto tokens = KleinPromptTokens::make(*tokenizer, prompt, maxLength, "Klein embeddings", true);
  const tensor::Array mask = tokens.attentionMask();
  FluxDebug::log("Klein embeddings: attention mask created with " + std::to_string(maxLength - tokens.realCount) +
                 " masked positions");
  const auto states = model->model->forwardWithHiddenStates(tokens.inputIds(), kleinLayers, mask);
  std::vector<tensor::Array> parts;
  for (int index : kleinLayers) {
    const auto it = states.find(index);
    if (it == states.end()) throw KleinEmbeddingError::invalidLayerIndex(index, int(model->model->layers.size()));
    parts.push_back(it->second);
  }
  // Joins on the last axis: three states of [1, 512, 2560] become [1, 512, 7680].
  tensor::Array result = tensor::concatenate(parts, -1);
  // Evaluated before the cache is cleared, so that buffers left over from the computation can be
  // dropped too.
  result.eval();
  tensor::memory::clearCache();
  FluxDebug::log("Klein embeddings: shape " + shapeText(result.shape()));
  return result;
}

}  // namespace fluxtext
