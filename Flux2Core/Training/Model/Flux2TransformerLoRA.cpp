// The LoRA training operations of Flux2Transformer2DModel.
#include <string>

#include "Flux2Core/Training/Model/LoRAInjectedLinear.h"
#include "Flux2Core/Training/Model/LoRALayerSlots.h"
#include "Flux2Core/Training/Model/LoRATargetBlocks.h"
#include "Flux2Core/Transformer/Flux2Transformer2DModel.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Tensor/Ops.h"

namespace flux2 {

namespace {

using Slot = std::shared_ptr<tensor::nn::Linear>;

// Replaces the layer held by the slot itself, so the block calls the wrapper from then on.
// Wrapping a wrapped slot again starts with fresh loraA and loraB and drops the earlier ones.
void wrap(Slot& slot, int64_t rank, std::optional<float> alpha) { slot = LoRAInjectedLinear::from(*slot, rank, alpha); }

// Null for a slot that still holds a plain layer; the functions below use this to skip blocks that
// were not targeted.
LoRAInjectedLinear* injected(const Slot& slot) { return dynamic_cast<LoRAInjectedLinear*>(slot.get()); }

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Wraps the selected slots in the same order as loraLayerSlots lists them.
// LoRAInjectedLinear::from throws on a layer it cannot wrap, and slots wrapped before that point
// stay wrapped.
void Flux2Transformer2DModel::applyLoRA(int64_t rank, std::optional<float> alpha,
                                        const LoRATargetBlocks& targetBlocks) {
  // Creation order fixes which random numbers each loraA receives for a seed.
  for (size_t i = 0; i < transformerBlocks.size(); ++i) {
    if (!targetBlocks.includesDoubleBlock(int64_t(i))) continue;
    Flux2TransformerBlock& block = *transformerBlocks[i];
    Flux2Attention& attn = *block.attn;
    // These six input projections are wrapped in every selected double block; the two flags below
    // only add layers to them.
    for (Slot* slot : {&attn.toQ, &attn.toK, &attn.toV, &attn.addQProj, &attn.addKProj, &attn.addVProj})
      wrap(*slot, rank, alpha);
    if (targetBlocks.includesOutputProjections) {
      wrap(attn.toOut, rank, alpha);
      wrap(attn.toAddOut, rank, alpha);
    }
    if (targetBlocks.includesFFN) {
      wrap(block.ff->activation->proj, rank, alpha);
      wrap(block.ff->linearOut, rank, alpha);
      wrap(block.ffContext->activation->proj, rank, alpha);
      wrap(block.ffContext->linearOut, rank, alpha);
    }
  }
  for (size_t i = 0; i < singleTransformerBlocks.size(); ++i) {
    if (!targetBlocks.includesSingleBlock(int64_t(i))) continue;
    Flux2ParallelSelfAttention& attn = *singleTransformerBlocks[i]->attn;
    wrap(attn.toQkvMlp, rank, alpha);
    if (targetBlocks.includesOutputProjections) wrap(attn.toOut, rank, alpha);
  }

  int64_t loraTensors = 0, trainable = 0;
  for (const auto& [path, array] : trainableParameters()) {
    if (endsWith(path, "loraA") || endsWith(path, "loraB")) ++loraTensors;
    trainable += array.size();
  }
  Flux2Debug::info("[Transformer] Applied LoRA with rank " + std::to_string(rank) + ": " + std::to_string(loraTensors) +
                   " LoRA layers, " + std::to_string(trainable) + " trainable parameters");
}

void Flux2Transformer2DModel::unfreezeLoRAParameters() {
  for (const LoRALayerSlot& slot : loraLayerSlots(*this))
    if (LoRAInjectedLinear* layer = injected(*slot.layer)) layer->unfreeze(false, {"loraA", "loraB"});
  Flux2Debug::info("[Transformer] Unfroze LoRA parameters (loraA, loraB)");
}

// Transposing keeps the element count, so the exported arrays can be summed: a layer with 8
// inputs, 4 outputs and rank 2 adds 8·2 + 2·4 = 24.
int64_t Flux2Transformer2DModel::loraParameterCount() const {
  int64_t count = 0;
  for (const auto& [key, array] : getLoRAParameters()) count += array.size();
  return count;
}

// Feed-forward wrappers keep their scale, so a scale of 0 silences the attention adapters only.
// originalLoraScale is left alone, which is what lets restoreLoRAScales undo this.
void Flux2Transformer2DModel::setAllLoRAScales(float scale) {
  for (const LoRALayerSlot& slot : loraLayerSlots(*this))
    if (LoRAInjectedLinear* layer = injected(*slot.layer); layer && slot.attention) layer->loraScale = scale;
}

// Puts back the scale computed when each layer was wrapped, however often setAllLoRAScales ran in
// between.
void Flux2Transformer2DModel::restoreLoRAScales() {
  for (const LoRALayerSlot& slot : loraLayerSlots(*this))
    if (LoRAInjectedLinear* layer = injected(*slot.layer); layer && slot.attention)
      layer->loraScale = layer->originalLoraScale;
}

std::map<std::string, tensor::Array> Flux2Transformer2DModel::getLoRAParameters() const {
  std::map<std::string, tensor::Array> out;
  for (const LoRALayerSlot& slot : loraLayerSlots(*this)) {
    LoRAInjectedLinear* layer = injected(*slot.layer);
    if (layer == nullptr) continue;
    // Training holds loraA as [in, rank] and loraB as [rank, out]; the exported matrices are
    // [rank, in] and [out, rank], so a loader must transpose them back.
    out[slot.key + ".lora_A.weight"] = tensor::transpose(layer->loraA);
    out[slot.key + ".lora_B.weight"] = tensor::transpose(layer->loraB);
  }
  return out;
}

}  // namespace flux2
