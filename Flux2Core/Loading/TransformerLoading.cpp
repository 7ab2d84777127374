// The transformer load the pipeline uses: the checks of applyTransformerWeights on the lazy
// mapping, then the element-type work and the quantization one block at a time, each block's file
// pages dropped from the process once its own copies exist, and the transformer changed only at
// the end.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Flux2Core/Loading/KeyText.h"
#include "Flux2Core/Loading/QuantizationMode.h"
#include "Flux2Core/Loading/WeightMapping.h"
#include "Flux2Core/Loading/WeightMatching.h"
#include "Flux2Core/Transformer/Flux2Transformer2DModel.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Tensor/IO.h"
#include "Tensor/Memory.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace flux2 {

namespace {

using tensor::Array;
using Weights = Flux2WeightLoader::Weights;

std::string layerOf(const std::string& key) { return key.substr(0, key.rfind('.')); }

// What the block-by-block pass produces for one module path.
struct Outcome {
  Array array;  // the weight after the element-type rule; dropped once packed
  tensor::Shape shape;
  tensor::Dtype dtype = tensor::float32;
  std::optional<tensor::QuantizedWeight> packed;  // set for the weights of quantized layers
  bool view = false;                              // still the file's data
};

}  // namespace

void Flux2WeightLoader::loadTransformer(const std::filesystem::path& location, Flux2Transformer2DModel& transformer,
                                        TransformerQuantization quantization) {
  Weights raw = loadWeights(location);
  const size_t n = raw.size();
  const bool bfl = isBFLFormat(raw);
  weightmapping::MappedWeights mapped;
  if (bfl) {
    Flux2Debug::info("Detected BFL native format weights");
    mapped = weightmapping::mapBFLKeys(raw);
  } else {
    Flux2Debug::info("Detected Diffusers format weights");
    mapped = weightmapping::mapDiffusersKeys(raw, false);
  }
  raw.clear();
  const bool stats = Flux2Debug::isLoggable(Flux2Debug::Level::info);
  if (stats) {
    Flux2Debug::info(bfl ? "=== Raw BFL Weight Statistics (BEFORE conversion) ==="
                         : "=== Diffusers Weight Statistics ===");
    for (const auto& key : weightmapping::statisticsKeys()) {
      auto it = mapped.arrays.find(key);
      if (it != mapped.arrays.end()) {
        Flux2Debug::info(bfl ? weightmapping::bflStatisticsLine(key, it->second)
                             : weightmapping::diffusersStatisticsLine(key, it->second));
      } else if (!bfl) {
        Flux2Debug::info("  " + key + ": NOT FOUND");
      }
    }
  }

  // Everything that can be refused is refused here, from shapes and element types alone.
  const Weights modelKeys = transformer.parameters();
  weightmatching::logTransformerKeys(modelKeys);
  auto m =
      weightmatching::match(mapped.arrays, modelKeys, "Warning: No parameter found for key: ", "missing parameters");
  if (m.update.empty()) {
    throw Flux2Error::modelNotLoaded("None of the " + std::to_string(n) +
                                     " loaded tensors match the transformer — the weight files belong to a "
                                     "different model or component");
  }
  weightmatching::checkShapesAndTypes(m.update, modelKeys);
  weightmatching::requireComplete(m.update, modelKeys, "transformer");
  mapped.arrays.clear();

  // The linear layers to quantize: the library's default choice, every linear layer whose input
  // width is a multiple of the group size, whether the file supplies it or not.
  const bool quantize = quantization != TransformerQuantization::bf16;
  const int groupSize = static_cast<int>(quantization.groupSize()), bits = static_cast<int>(quantization.bits());
  const tensor::QuantizationMode mode = quantizationMode(quantization);
  std::map<std::string, std::shared_ptr<tensor::nn::Linear>> linears;
  if (quantize) {
    for (auto& [path, module] : transformer.namedModules()) {
      auto linear = std::dynamic_pointer_cast<tensor::nn::Linear>(module);
      if (!linear || std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(module)) continue;
      if (!linear->weight.isNull() && linear->weight.ndim() == 2 && linear->weight.shape(-1) % groupSize == 0)
        linears[path] = linear;
    }
  }
  Weights work = m.update;
  for (const auto& [path, linear] : linears) work.emplace(path + ".weight", linear->weight);
  auto packs = [&](const std::string& key) {
    return keytext::endsWith(key, ".weight") && linears.count(layerOf(key)) > 0;
  };

  // How many paths still have to read each file array, and which arrays stay in use as views.
  std::unordered_map<const void*, std::pair<Array, int>> sourceUse;
  for (const auto& [key, array] : m.update)
    for (const auto& s : mapped.sources[key]) ++sourceUse.try_emplace(s.id(), s, 0).first->second.second;
  std::set<const void*> stillRead;
  const std::set<std::string> statKeys(weightmapping::statisticsKeys().begin(), weightmapping::statisticsKeys().end());

  std::vector<std::string> order;
  for (const auto& [key, array] : work) order.push_back(key);
  std::map<std::string, Outcome> outcomes;
  int64_t converted = 0;
  for (const auto& [block, paths] : groupLoRALayersByBlock(order)) {
    // The block's file pages are mapped in one go: far cheaper than a fault per page as the
    // kernels first read them.
    std::vector<Array> reading;
    for (const auto& key : paths)
      if (m.update.count(key))
        for (const auto& s : mapped.sources[key]) reading.push_back(s);
    tensor::io::populateMappedPages(reading);
    reading.clear();

    // The float16 rule needs the values: the block's bfloat16 tensors are looked at together.
    std::vector<std::string> candidates;
    std::vector<Array> candidateArrays;
    for (const auto& key : paths) {
      outcomes[key].array = work.at(key);
      if (bfl && m.update.count(key) && work.at(key).dtype() == tensor::bfloat16) {
        candidates.push_back(key);
        candidateArrays.push_back(work.at(key));
      }
    }
    const std::vector<bool> keep = weightmapping::exceedFloat16(candidateArrays);
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (keep[i]) continue;
      outcomes[candidates[i]].array = tensor::astype(work.at(candidates[i]), tensor::float16);
      ++converted;
    }
    candidateArrays.clear();

    std::vector<Array> pending;
    for (const auto& key : paths) {
      Outcome& o = outcomes[key];
      o.shape = o.array.shape();
      o.dtype = o.array.dtype();
      if (packs(key)) {
        o.packed = tensor::quantize(o.array, groupSize, bits, mode);
        pending.push_back(o.packed->weight);
        pending.push_back(o.packed->scales);
        if (!o.packed->biases.isNull()) pending.push_back(o.packed->biases);
        // A held handle would keep the converted copy alive after the evaluation.
        if (!(stats && statKeys.count(key))) o.array = Array();
      } else {
        pending.push_back(o.array);
      }
      o.view = m.update.count(key) && !o.packed && !mapped.computed.count(key) && o.dtype == work.at(key).dtype();
    }
    tensor::eval(pending);
    pending.clear();

    std::vector<Array> release, views;
    for (const auto& key : paths) {
      if (!m.update.count(key)) continue;
      const Outcome& o = outcomes.at(key);
      if (o.view) views.push_back(o.array);
      for (const auto& s : mapped.sources[key]) {
        if (o.view) stillRead.insert(s.id());
        auto& use = sourceUse.at(s.id());
        if (--use.second == 0 && !stillRead.count(s.id())) release.push_back(use.first);
      }
    }
    tensor::io::releaseMappedPages(release);
    tensor::io::populateMappedPages(views);
  }
  tensor::memory::clearCache();
  if (bfl) Flux2Debug::info("Converted " + std::to_string(converted) + " bfloat16 weights to float16 (direct)");

  // Commit; nothing below can fail.
  Weights plain;
  weightmatching::AppliedWeights applied;
  for (const auto& [key, array] : m.update) {
    const Outcome& o = outcomes.at(key);
    applied[key] = {o.shape, o.dtype};
    if (o.packed || linears.count(layerOf(key))) continue;  // a quantized layer takes its own arrays
    plain[key] = o.array;
  }
  transformer.update(plain, tensor::nn::Verify::None);
  for (const auto& [path, linear] : linears) {
    const Outcome& o = outcomes.at(path + ".weight");
    auto q = std::make_shared<tensor::nn::QuantizedLinear>(linear->weight.shape(1), linear->weight.shape(0),
                                                           !linear->bias.isNull(), groupSize, bits, mode);
    q->weight = o.packed->weight;
    q->scales = o.packed->scales;
    q->biases = o.packed->biases;
    auto bias = outcomes.find(path + ".bias");
    if (!linear->bias.isNull()) q->bias = bias != outcomes.end() ? bias->second.array : linear->bias;
    transformer.setChild(path, q);
  }
  weightmatching::logAppliedTransformerWeights(applied, m.missing);
  if (bfl && stats) {
    Flux2Debug::info("=== BFL Weight Statistics (AFTER processing) ===");
    for (const auto& key : weightmapping::statisticsKeys()) {
      auto it = outcomes.find(key);
      Flux2Debug::info(it == outcomes.end() || !m.update.count(key)
                           ? "  " + key + ": NOT FOUND"
                           : weightmapping::bflStatisticsLine(key, it->second.array));
    }
  }
}

}  // namespace flux2
