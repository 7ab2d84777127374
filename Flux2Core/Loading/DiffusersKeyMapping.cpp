// The Diffusers checkpoint layout: snake_case module paths, optionally with qint8 weights stored
// as integer data and a scale.
#include <utility>

#include "Flux2Core/Loading/KeyText.h"
#include "Flux2Core/Loading/WeightMapping.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace flux2 {

namespace {

using keytext::endsWith;
using keytext::replaceAll;

using tensor::Array;

}  // namespace

// Applies every rule in table order to the result of the ones before it, so one key can be
// rewritten several times: "time_text_embed.timestep_embedder.linear_1.weight" becomes
// "timeGuidanceEmbed.timestepEmbedder.linear1.weight". A key that matches nothing comes back
// unchanged.
std::string Flux2WeightLoader::mapTransformerKeySimple(const std::string& key) {
  // Order matters where one pattern contains another. The rule for "attn.to_out.0." must precede
  // "attn.to_out.", or the 0 would survive in the name. The closing dots matter too: they keep
  // "attn.to_q." from matching inside "attn.to_qkv_mlp_proj.".
  static const std::pair<const char*, const char*> kRules[] = {
      {"single_transformer_blocks.", "singleTransformerBlocks."},
      {"single_transformerBlocks.", "singleTransformerBlocks."},
      {"transformer_blocks.", "transformerBlocks."},
      {"attn.to_q.", "attn.toQ."},
      {"attn.to_k.", "attn.toK."},
      {"attn.to_v.", "attn.toV."},
      {"attn.to_out.0.", "attn.toOut."},
      {"attn.toOut.0.", "attn.toOut."},
      {"attn.add_q_proj.", "attn.addQProj."},
      {"attn.add_k_proj.", "attn.addKProj."},
      {"attn.add_v_proj.", "attn.addVProj."},
      {"attn.to_add_out.", "attn.toAddOut."},
      {"attn.to_qkv_mlp_proj.", "attn.toQkvMlp."},
      {"attn.to_out.", "attn.toOut."},
      {"attn.norm_q.", "attn.normQ."},
      {"attn.norm_k.", "attn.normK."},
      {"attn.norm_added_q.", "attn.normAddedQ."},
      {"attn.norm_added_k.", "attn.normAddedK."},
      {"norm1_context.", "norm1Context."},
      {"norm2_context.", "norm2Context."},
      {"ff_context.linear_in.", "ffContext.activation.proj."},
      {"ff_context.linear_out.", "ffContext.linearOut."},
      {".ff.linear_in.", ".ff.activation.proj."},
      {".ff.linear_out.", ".ff.linearOut."},
      {"ff_context.", "ffContext."},
      {"linear_in.", "activation.proj."},
      {"linear_out.", "linearOut."},
      {"x_embedder.", "xEmbedder."},
      {"context_embedder.", "contextEmbedder."},
      {"time_text_embed.", "timeGuidanceEmbed."},
      {"time_guidance_embed.", "timeGuidanceEmbed."},
      {"timestep_embedder.", "timestepEmbedder."},
      {"guidance_embedder.", "guidanceEmbedder."},
      {"linear_1.", "linear1."},
      {"linear_2.", "linear2."},
      {"double_stream_modulation_img.", "doubleStreamModulationImg."},
      {"double_stream_modulation_txt.", "doubleStreamModulationTxt."},
      {"single_stream_modulation.", "singleStreamModulation."},
      {"norm_out.", "normOut."},
      {"proj_out.", "projOut."},
  };
  std::string out = key;
  for (const auto& [from, to] : kRules) replaceAll(out, from, to);
  return out;
}

namespace weightmapping {

// Works in two passes. The first empties the input, storing plain tensors at once and collecting
// the integer data and scales by target name; the second turns the collected pairs into float16. A
// quantized pair therefore replaces a plain tensor of the same target.
MappedWeights mapDiffusersKeys(Weights& input, bool evaluateInBatches) {
  MappedWeights out;
  // The two halves of a pair arrive under separate keys, so each fills its own slot whichever
  // comes first, and a slot left null shows that its half was absent.
  std::map<std::string, std::pair<Array, Array>> quantized;  // target -> (data, scale or null)
  std::vector<std::string> snapshot;
  for (const auto& [key, value] : input) snapshot.push_back(key);
  for (const auto& original : snapshot) {
    auto it = input.find(original);
    if (it == input.end()) continue;
    Array tensor = std::move(it->second);
    input.erase(it);
    // Removes the 12 characters of a leading "transformer."; a key starting with
    // "transformer_blocks." is untouched because of its underscore.
    std::string key = original.rfind("transformer.", 0) == 0 ? original.substr(12) : original;
    if (endsWith(key, "._data")) {
      // The suffix is cut before mapping so that both halves reach the same target:
      // "proj_out.weight._data" and "proj_out.weight._scale" both become "projOut.weight".
      quantized[Flux2WeightLoader::mapTransformerKeySimple(key.substr(0, key.size() - 6))].first = tensor;
    } else if (endsWith(key, "._scale")) {
      quantized[Flux2WeightLoader::mapTransformerKeySimple(key.substr(0, key.size() - 7))].second = tensor;
    } else if (endsWith(key, ".input_scale") || endsWith(key, ".output_scale")) {
      // Activation scales are not part of any weight, so they are skipped after leaving the input.
      continue;
    } else {
      const std::string target = Flux2WeightLoader::mapTransformerKeySimple(key);
      out.arrays[target] = tensor;
      out.sources[target] = {tensor};
    }
  }
  Flux2Debug::info("Input dict cleared — freed raw weight entries");
  int64_t dequantized = 0;
  // Each pair is erased as the loop steps on, also after a continue; the references bound below
  // are valid only until then.
  for (auto it = quantized.begin(); it != quantized.end(); it = quantized.erase(it)) {
    const auto& [target, pair] = *it;
    const auto& [data, scale] = pair;
    if (data.isNull()) continue;  // a scale without data is dropped
    out.computed.erase(target);
    if (!scale.isNull()) {
      // The product is taken in float32 and narrowed once at the end: a stored -50 with a scale of
      // 0.02 becomes -1.0.
      out.arrays[target] = tensor::astype(tensor::astype(data, tensor::float32) * scale, tensor::float16);
      out.sources[target] = {data, scale};
      out.computed.insert(target);
      ++dequantized;
    } else {
      // Without a scale the integers themselves become the weights, so a stored 50 turns into
      // 50.0; such a weight is not counted as dequantized.
      out.arrays[target] = tensor::astype(data, tensor::float16);
      out.sources[target] = {data};
      out.computed.insert(target);
      Flux2Debug::warning("No scale found for quantized weight: " + target);
    }
    // Evaluating at every fiftieth dequantized weight keeps the pending lazy work from growing
    // with the whole model. With 120 scaled weights this runs at 50 and 100, and the last 20 are
    // returned unevaluated.
    if (evaluateInBatches && dequantized % 50 == 0) {
      std::vector<Array> all;
      for (const auto& [k, a] : out.arrays) all.push_back(a);
      tensor::eval(all);
      tensor::memory::clearCache();
    }
  }
  Flux2Debug::info("Dequantized " + std::to_string(dequantized) + " qint8 weights to float16");
  return out;
}

}  // namespace weightmapping

// Consumes the input and returns only the arrays; the sources and computed marks are discarded
// with the local result.
Flux2WeightLoader::Weights Flux2WeightLoader::mapDiffusersTransformerWeights(Weights& weights) {
  auto mapped = weightmapping::mapDiffusersKeys(weights, true);
  if (Flux2Debug::isLoggable(Flux2Debug::Level::info)) {
    Flux2Debug::info("=== Diffusers Weight Statistics ===");
    for (const auto& key : weightmapping::statisticsKeys()) {
      auto it = mapped.arrays.find(key);
      Flux2Debug::info(it == mapped.arrays.end() ? "  " + key + ": NOT FOUND"
                                                 : weightmapping::diffusersStatisticsLine(key, it->second));
    }
  }
  // The explicit move is needed because a member of a local object would otherwise be copied on
  // return.
  return std::move(mapped.arrays);
}

}  // namespace flux2
