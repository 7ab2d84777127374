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

// The files' tensors under the transformer's module paths, still views of the files.
struct FileWeights {
  weightmapping::MappedWeights mapped;
  size_t count = 0;  // the tensors the files hold
  bool bfl = false;
};

FileWeights readAndMap(const std::filesystem::path& location) {
  Weights raw = Flux2WeightLoader::loadWeights(location);
  FileWeights file;
  file.count = raw.size();
  file.bfl = Flux2WeightLoader::isBFLFormat(raw);
  if (file.bfl) {
    Flux2Debug::info("Detected BFL native format weights");
    file.mapped = weightmapping::mapBFLKeys(raw);
  } else {
    Flux2Debug::info("Detected Diffusers format weights");
    file.mapped = weightmapping::mapDiffusersKeys(raw, false);
  }
  return file;
}

void logFileStatistics(const FileWeights& file) {
  Flux2Debug::info(file.bfl ? "=== Raw BFL Weight Statistics (BEFORE conversion) ==="
                            : "=== Diffusers Weight Statistics ===");
  for (const auto& key : weightmapping::statisticsKeys()) {
    auto it = file.mapped.arrays.find(key);
    if (it != file.mapped.arrays.end()) {
      Flux2Debug::info(file.bfl ? weightmapping::bflStatisticsLine(key, it->second)
                                : weightmapping::diffusersStatisticsLine(key, it->second));
    } else if (!file.bfl) {
      Flux2Debug::info("  " + key + ": NOT FOUND");
    }
  }
}

// Everything that can be refused is refused here, from shapes and element types alone.
weightmatching::Match matchTransformer(const FileWeights& file, const Flux2Transformer2DModel& transformer) {
  const Weights modelKeys = transformer.parameters();
  weightmatching::logTransformerKeys(modelKeys);
  auto m = weightmatching::match(file.mapped.arrays, modelKeys,
                                 "Warning: No parameter found for key: ", "missing parameters");
  if (m.update.empty()) {
    throw Flux2Error::modelNotLoaded("None of the " + std::to_string(file.count) +
                                     " loaded tensors match the transformer — the weight files belong to a "
                                     "different model or component");
  }
  weightmatching::checkShapesAndTypes(m.update, modelKeys);
  weightmatching::requireComplete(m.update, modelKeys, "transformer");
  return m;
}

// The linear layers to quantize and how.
struct Packing {
  int groupSize = 0, bits = 0;
  tensor::QuantizationMode mode{};
  std::map<std::string, std::shared_ptr<tensor::nn::Linear>> linears;

  bool packs(const std::string& key) const {
    return keytext::endsWith(key, ".weight") && linears.count(layerOf(key)) > 0;
  }
};

// The library's default choice: every linear layer whose input width is a multiple of the group
// size, whether the file supplies it or not; none for bf16.
Packing linearsToQuantize(Flux2Transformer2DModel& transformer, TransformerQuantization quantization) {
  Packing p;
  p.groupSize = static_cast<int>(quantization.groupSize());
  p.bits = static_cast<int>(quantization.bits());
  p.mode = quantizationMode(quantization);
  if (quantization == TransformerQuantization::bf16) return p;
  for (auto& [path, module] : transformer.namedModules()) {
    auto linear = std::dynamic_pointer_cast<tensor::nn::Linear>(module);
    if (!linear || std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(module)) continue;
    if (!linear->weight.isNull() && linear->weight.ndim() == 2 && linear->weight.shape(-1) % p.groupSize == 0)
      p.linears[path] = linear;
  }
  return p;
}

// What the block-by-block pass produces for one module path.
struct Outcome {
  Array array;  // the weight after the element-type rule; dropped once packed
  tensor::Shape shape;
  tensor::Dtype dtype = tensor::float32;
  std::optional<tensor::QuantizedWeight> packed;  // set for the weights of quantized layers
  bool view = false;                              // still the file's data
};

// The element-type rule and the quantization, one block of module paths at a time: the block's
// file pages are mapped, its new copies made, and the file pages no later path reads dropped.
class BlockPass {
 public:
  BlockPass(const weightmatching::Match& m, const weightmapping::MappedWeights& mapped, const Packing& packing,
            bool bfl, bool stats)
      : update_(m.update), mapped_(mapped), packing_(packing), bfl_(bfl), stats_(stats), work_(m.update) {
    for (const auto& [path, linear] : packing.linears) work_.emplace(path + ".weight", linear->weight);
    for (const auto& [key, array] : update_)
      for (const auto& s : sourcesOf(key)) ++sourceUse_.try_emplace(s.id(), s, 0).first->second.second;
  }

  // Every path the pass produces, the file's and the quantized layers' weights it lacks.
  std::vector<std::string> paths() const {
    std::vector<std::string> order;
    for (const auto& [key, array] : work_) order.push_back(key);
    return order;
  }

  void run(const std::vector<std::string>& block) {
    mapPages(block);
    applyFloat16Rule(block);
    packAndEvaluate(block);
    releasePages(block);
  }

  const std::map<std::string, Outcome>& outcomes() const { return outcomes_; }
  int64_t converted() const { return converted_; }

 private:
  const std::vector<Array>& sourcesOf(const std::string& key) const {
    static const std::vector<Array> none;
    auto it = mapped_.sources.find(key);
    return it == mapped_.sources.end() ? none : it->second;
  }
  bool fromFile(const std::string& key) const { return update_.count(key) > 0; }

  // The block's file pages are mapped in one go: far cheaper than a fault per page as the
  // kernels first read them.
  void mapPages(const std::vector<std::string>& block) const {
    std::vector<Array> reading;
    for (const auto& key : block)
      if (fromFile(key))
        for (const auto& s : sourcesOf(key)) reading.push_back(s);
    tensor::io::populateMappedPages(reading);
  }

  // The float16 rule needs the values: the block's bfloat16 tensors are looked at together.
  void applyFloat16Rule(const std::vector<std::string>& block) {
    std::vector<std::string> candidates;
    std::vector<Array> candidateArrays;
    for (const auto& key : block) {
      outcomes_[key].array = work_.at(key);
      if (bfl_ && fromFile(key) && work_.at(key).dtype() == tensor::bfloat16) {
        candidates.push_back(key);
        candidateArrays.push_back(work_.at(key));
      }
    }
    const std::vector<bool> keep = weightmapping::exceedFloat16(candidateArrays);
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (keep[i]) continue;
      outcomes_[candidates[i]].array = tensor::astype(work_.at(candidates[i]), tensor::float16);
      ++converted_;
    }
  }

  void packAndEvaluate(const std::vector<std::string>& block) {
    std::vector<Array> pending;
    for (const auto& key : block) {
      Outcome& o = outcomes_[key];
      o.shape = o.array.shape();
      o.dtype = o.array.dtype();
      if (packing_.packs(key)) {
        o.packed = tensor::quantize(o.array, packing_.groupSize, packing_.bits, packing_.mode);
        pending.push_back(o.packed->weight);
        pending.push_back(o.packed->scales);
        if (!o.packed->biases.isNull()) pending.push_back(o.packed->biases);
        // A held handle would keep the converted copy alive after the evaluation.
        if (!(stats_ && statKeys_.count(key))) o.array = Array();
      } else {
        pending.push_back(o.array);
      }
      o.view = fromFile(key) && !o.packed && !mapped_.computed.count(key) && o.dtype == work_.at(key).dtype();
    }
    tensor::eval(pending);
  }

  // Drops the pages of the file arrays no later path reads, unless a view still does, and maps
  // the views' pages again.
  void releasePages(const std::vector<std::string>& block) {
    std::vector<Array> release, views;
    for (const auto& key : block) {
      if (!fromFile(key)) continue;
      const Outcome& o = outcomes_.at(key);
      if (o.view) views.push_back(o.array);
      for (const auto& s : sourcesOf(key)) {
        if (o.view) stillRead_.insert(s.id());
        auto& use = sourceUse_.at(s.id());
        if (--use.second == 0 && !stillRead_.count(s.id())) release.push_back(use.first);
      }
    }
    tensor::io::releaseMappedPages(release);
    tensor::io::populateMappedPages(views);
  }

  const Weights& update_;
  const weightmapping::MappedWeights& mapped_;
  const Packing& packing_;
  const bool bfl_, stats_;
  Weights work_;
  // How many paths still have to read each file array, and which arrays stay in use as views.
  std::unordered_map<const void*, std::pair<Array, int>> sourceUse_;
  std::set<const void*> stillRead_;
  const std::set<std::string> statKeys_{weightmapping::statisticsKeys().begin(), weightmapping::statisticsKeys().end()};
  std::map<std::string, Outcome> outcomes_;
  int64_t converted_ = 0;
};

// Nothing here can fail.
void commit(Flux2Transformer2DModel& transformer, const weightmatching::Match& m,
            const std::map<std::string, Outcome>& outcomes, const Packing& packing) {
  Weights plain;
  weightmatching::AppliedWeights applied;
  for (const auto& [key, array] : m.update) {
    const Outcome& o = outcomes.at(key);
    applied[key] = {o.shape, o.dtype};
    if (o.packed || packing.linears.count(layerOf(key))) continue;  // a quantized layer takes its own arrays
    plain[key] = o.array;
  }
  transformer.update(plain, tensor::nn::Verify::None);
  for (const auto& [path, linear] : packing.linears) {
    const Outcome& o = outcomes.at(path + ".weight");
    auto q = std::make_shared<tensor::nn::QuantizedLinear>(linear->weight.shape(1), linear->weight.shape(0),
                                                           !linear->bias.isNull(), packing.groupSize, packing.bits,
                                                           packing.mode);
    q->weight = o.packed->weight;
    q->scales = o.packed->scales;
    q->biases = o.packed->biases;
    auto bias = outcomes.find(path + ".bias");
    if (!linear->bias.isNull()) q->bias = bias != outcomes.end() ? bias->second.array : linear->bias;
    transformer.setChild(path, q);
  }
  weightmatching::logAppliedTransformerWeights(applied, m.missing);
}

void logProcessedStatistics(const weightmatching::Match& m, const std::map<std::string, Outcome>& outcomes) {
  Flux2Debug::info("=== BFL Weight Statistics (AFTER processing) ===");
  for (const auto& key : weightmapping::statisticsKeys()) {
    auto it = outcomes.find(key);
    Flux2Debug::info(it == outcomes.end() || !m.update.count(key)
                         ? "  " + key + ": NOT FOUND"
                         : weightmapping::bflStatisticsLine(key, it->second.array));
  }
}

}  // namespace

void Flux2WeightLoader::loadTransformer(const std::filesystem::path& location, Flux2Transformer2DModel& transformer,
                                        TransformerQuantization quantization) {
  FileWeights file = readAndMap(location);
  const bool stats = Flux2Debug::isLoggable(Flux2Debug::Level::info);
  if (stats) logFileStatistics(file);
  const weightmatching::Match m = matchTransformer(file, transformer);
  file.mapped.arrays.clear();

  const Packing packing = linearsToQuantize(transformer, quantization);
  BlockPass pass(m, file.mapped, packing, file.bfl, stats);
  for (const auto& [block, paths] : groupLoRALayersByBlock(pass.paths())) pass.run(paths);
  tensor::memory::clearCache();
  if (file.bfl)
    Flux2Debug::info("Converted " + std::to_string(pass.converted()) + " bfloat16 weights to float16 (direct)");

  commit(transformer, m, pass.outcomes(), packing);
  if (file.bfl && stats) logProcessedStatistics(m, pass.outcomes());
}

}  // namespace flux2
