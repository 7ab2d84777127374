// Folding LoRA adapters into the transformer's weights, one transformer block at a time.
#include <algorithm>
#include <map>

#include "Flux2Core/LoRA/LoRAManager.h"
#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Flux2Core/Loading/WeightMapping.h"
#include "Flux2Core/Transformer/Flux2Transformer2DModel.h"
#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Tensor/IO.h"
#include "Tensor/Memory.h"
#include "Tensor/NN/Gradients.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace flux2 {

namespace {

using tensor::Array;

void info(const std::string& message) { Flux2Debug::info("[LoRA] " + message); }

// B·A must have the weight's [out, in] shape.
bool fits(const LoRAManager::Triple& t, const tensor::Shape& weight) {
  // For example, A of [16, 64] and B of [3072, 16] share the rank 16 and fit a weight of [3072,
  // 64].
  return t.loraA.ndim() == 2 && t.loraB.ndim() == 2 && t.loraB.shape(1) == t.loraA.shape(0) && weight.size() == 2 &&
         t.loraB.shape(0) == weight[0] && t.loraA.shape(1) == weight[1];
}

}  // namespace

void Flux2WeightLoader::mergeLoRAWeights(const LoRAManager& manager, Flux2Transformer2DModel& transformer) {
  // Taken once before merging, so lookups in later batches still find the arrays the transformer
  // held at the start.
  const Weights modelKeys = transformer.parameters();
  std::map<std::string, std::shared_ptr<tensor::nn::QuantizedLinear>> quantized;
  // Quantized layers are indexed by path because their stored weight is packed and can't take the
  // adapter's product directly.
  for (auto& [path, module] : transformer.namedModules())
    if (auto q = std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(module)) quantized[path] = q;
  if (!quantized.empty()) info("Detected QuantizedLinear model — will use dequant→merge→requant path");
  info("Merging weights into transformer...");
  const auto paths = manager.loadedLayerPaths();
  const auto batches = groupLoRALayersByBlock(paths);
  info("Processing " + std::to_string(paths.size()) + " layers in " + std::to_string(batches.size()) + " batches");

  int64_t merged = 0, notFound = 0;
  bool dtypesLogged = false;
  for (const auto& [prefix, layers] : batches) {
    Weights update;
    std::vector<Array> replaced;
    for (const auto& path : layers) {
      const auto triples = manager.getLoRAPairs(path);
      if (triples.empty()) continue;
      auto w = modelKeys.find(path + ".weight");
      if (w == modelKeys.end()) {
        // Names the first ten missing layers but goes on counting, which the closing lines rely
        // on: 13 missing layers give ten warnings and "3 more".
        if (++notFound <= 10) info("Warning: No weight found for layer: " + path);
        continue;
      }
      auto q = quantized.find(path);
      // The dequantized matrix has the layer's own [out, in] shape; a plain weight is that already.
      Array x;
      if (q != quantized.end()) {
        const auto& layer = *q->second;
        x = tensor::dequantize(layer.weight, layer.scales, layer.biases, layer.groupSize, layer.bits, layer.mode);
        // Float16 as the adapters are merged in, unless the weights hold values beyond its range.
        x = weightmapping::exceedFloat16({x})[0] ? tensor::astype(x, tensor::bfloat16)
                                                 : tensor::astype(x, tensor::float16);
      } else {
        x = w->second;
      }
      bool any = false;
      for (const auto& t : triples) {
        // Tested against x, the dequantized matrix, since the packed weight of a quantized layer
        // has another shape. A misfit skips this adapter alone; the layer's other adapters still
        // merge.
        if (!fits(t, x.shape())) {
          info("Warning: Adapter of shape " + shapeText(t.loraB) + " · " + shapeText(t.loraA) + " does not fit layer " +
               path + " " + shapeText(x) + " — skipped");
          continue;
        }
        if (!dtypesLogged) {
          info(std::string("dtypes - ") + (q != quantized.end() ? "dequantized: " : "original: ") +
               tensor::dtypeName(x.dtype()) + ", loraA: " + tensor::dtypeName(t.loraA.dtype()) +
               ", loraB: " + tensor::dtypeName(t.loraB.dtype()));
          dtypesLogged = true;
        }
        // Both factors take the weight's element type before multiplying, so the product is formed
        // in the type of the matrix it is added to.
        Array a = tensor::astype(t.loraA, x.dtype()), b = tensor::astype(t.loraB, x.dtype());
        // Adapters add up: the second is added to the result of the first. The shape stays the
        // same, so the fit test holds for the next one too.
        x = x + tensor::matmul(b, a) * t.scale;
        any = true;
      }
      // When no adapter fitted, the layer keeps its stored weight, is spared a needless round of
      // quantization, and counts neither as merged nor as not found.
      if (!any) continue;
      if (q != quantized.end()) {
        const auto& layer = *q->second;
        // Uses the layer's own group size, bits and mode, because the layer goes on reading the
        // new arrays with those settings.
        auto packed = tensor::quantize(x, layer.groupSize, layer.bits, layer.mode);
        update[path + ".weight"] = packed.weight;
        update[path + ".scales"] = packed.scales;
        // Biases may be null after quantizing, and then no entry is made for them.
        if (!packed.biases.isNull()) update[path + ".biases"] = packed.biases;
      } else {
        update[path + ".weight"] = x;
      }
      // Holds on to the old weight so that its file pages can be released once the batch has been
      // computed.
      replaced.push_back(w->second);
      ++merged;
    }
    if (update.empty()) continue;
    // The update names just this batch's layers, so it is applied without verification against the
    // full parameter set.
    transformer.update(update, tensor::nn::Verify::None);
    // The merged weights are computed from the old ones, so they must be evaluated before the
    // pages of the old ones are released below.
    tensor::nn::evalTree(transformer.parameters());
    // A merged weight that was a view of the checkpoint file no longer needs the file's pages.
    tensor::io::releaseMappedPages(replaced);
    tensor::memory::clearCache();
  }
  if (notFound > 10) info("... and " + std::to_string(notFound - 10) + " more layers not found");
  info("Merged " + std::to_string(merged) + " layers (" + std::to_string(notFound) + " not found)");
}

std::string Flux2WeightLoader::blockPrefix(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t dot = path.find('.', at);
    std::string piece = path.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    // Empty pieces are dropped, so parts[1] below has at least one character and the digit test
    // can't pass on an empty string.
    if (!piece.empty()) parts.push_back(std::move(piece));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (parts.empty()) return path;
  const bool block = parts[0] == "transformerBlocks" || parts[0] == "singleTransformerBlocks";
  // "transformerBlocks.4.attn" gives "transformerBlocks.4", while "transformerBlocks.x" falls
  // through to "transformerBlocks".
  if (block && parts.size() >= 2 && parts[1].find_first_not_of("0123456789") == std::string::npos)
    return parts[0] + "." + parts[1];
  return parts[0];
}

std::vector<std::pair<std::string, std::vector<std::string>>> Flux2WeightLoader::groupLoRALayersByBlock(
    const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::vector<std::string>>> batches;
  for (const auto& path : paths) {
    const std::string prefix = blockPrefix(path);
    // A linear search keeps the batches in order of first appearance: paths in blocks 0, 1 and 0
    // again give two batches, the first holding two paths.
    auto it = std::find_if(batches.begin(), batches.end(), [&](const auto& b) { return b.first == prefix; });
    if (it == batches.end()) {
      batches.push_back({prefix, {path}});
    } else {
      it->second.push_back(path);
    }
  }
  return batches;
}

}  // namespace flux2
