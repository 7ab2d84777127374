/*
 * Lists the transformer's wrappable linear layers, pairing each adapter key with the address of
 * the member that holds the layer. The LoRA operations walk this list to find wrapped layers, so
 * key names and the attention flag are decided here alone.
 */
#include "Flux2Core/Training/Model/LoRALayerSlots.h"

namespace flux2 {

// Slots are listed whether or not they are wrapped. The transformer is const, yet the addresses
// are mutable because its blocks are reached through pointers; they stay valid only while those
// blocks live.
std::vector<LoRALayerSlot> loraLayerSlots(const Flux2Transformer2DModel& transformer) {
  std::vector<LoRALayerSlot> slots;
  for (size_t i = 0; i < transformer.transformerBlocks.size(); ++i) {
    Flux2TransformerBlock& block = *transformer.transformerBlocks[i];
    const std::string prefix = "transformer_blocks." + std::to_string(i) + ".";
    Flux2Attention& attn = *block.attn;
    slots.push_back({prefix + "attn.to_q", &attn.toQ, true});
    slots.push_back({prefix + "attn.to_k", &attn.toK, true});
    slots.push_back({prefix + "attn.to_v", &attn.toV, true});
    slots.push_back({prefix + "attn.add_q_proj", &attn.addQProj, true});
    slots.push_back({prefix + "attn.add_k_proj", &attn.addKProj, true});
    slots.push_back({prefix + "attn.add_v_proj", &attn.addVProj, true});
    slots.push_back({prefix + "attn.to_out.0", &attn.toOut, true});
    slots.push_back({prefix + "attn.to_add_out", &attn.toAddOut, true});
    slots.push_back({prefix + "ff.activation.proj", &block.ff->activation->proj, false});
    slots.push_back({prefix + "ff.linear_out", &block.ff->linearOut, false});
    slots.push_back({prefix + "ff_context.activation.proj", &block.ffContext->activation->proj, false});
    slots.push_back({prefix + "ff_context.linear_out", &block.ffContext->linearOut, false});
  }
  for (size_t i = 0; i < transformer.singleTransformerBlocks.size(); ++i) {
    Flux2ParallelSelfAttention& attn = *transformer.singleTransformerBlocks[i]->attn;
    const std::string prefix = "single_transformer_blocks." + std::to_string(i) + ".";
    // Both slots of a single block count as attention, although the first also carries the fused
    // feed-forward input.
    slots.push_back({prefix + "attn.to_qkv_mlp", &attn.toQkvMlp, true});
    slots.push_back({prefix + "attn.to_out", &attn.toOut, true});
  }
  return slots;
}

}  // namespace flux2
