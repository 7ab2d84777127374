/*
 * Maps the tensor names of several checkpoint layouts to one tree and converts tensors whose
 * stored form differs from the model's. Classification comes first, because the key it returns
 * records whether the tensor uses the makers' orders. The two converters rely on that flag and on
 * the normalised path, and return other tensors unchanged.
 */
#include "FluxTextEncoders/Model/VisionLanguageLayout.h"

#include "Tensor/NN/ConvWeights.h"
#include "Tensor/Ops.h"

namespace fluxtext {

VisionLanguageLayout::Key VisionLanguageLayout::classify(const std::string& stored) {
  struct Rule {
    const char* prefix;
    Part part;
    const char* replacement;
    bool makers;
  };
  // Longest prefixes first: "model.language_model." before the bare "model.".
  static const Rule rules[] = {
      {"model.language_model.", Part::language, "model.", true},
      {"model.visual.", Part::vision, "", true},
      {"mtp.", Part::unused, "mtp.", true},
      {"language_model.", Part::language, "", false},
      {"vision_tower.", Part::vision, "", false},
      {"visual.", Part::vision, "", true},
  };
  // The first match wins, and its prefix is replaced: "language_model.model.norm.weight" becomes
  // "model.norm.weight" with makers false.
  for (const Rule& r : rules)
    if (stored.starts_with(r.prefix))
      return {r.part, r.replacement + stored.substr(std::string(r.prefix).size()), r.makers};
  // Bare "model." and "lm_head." names match no rule and count as language tensors that need no
  // conversion.
  return {Part::language, stored, false};
}

tensor::Array VisionLanguageLayout::qwen35LanguageTensor(const Key& key, const tensor::Array& stored) {
  if (!key.makers) return stored;
  if (key.path.ends_with(".linear_attn.conv1d.weight") && stored.ndim() == 3)
    return tensor::nn::channelsLastFromPyTorch(stored);
  static const char* const centred[] = {".input_layernorm.weight", ".post_attention_layernorm.weight",
                                        ".self_attn.q_norm.weight", ".self_attn.k_norm.weight"};
  // The final norm is matched by its full path, the per-layer ones by suffix.
  bool shifted = key.path == "model.norm.weight";
  for (const char* suffix : centred) shifted = shifted || key.path.ends_with(suffix);
  // A stored 0 becomes a scale of 1. Doing this to an already converted tensor would shift it
  // twice, hence the makers test above.
  return shifted ? tensor::astype(stored, tensor::float32) + tensor::Array(1.0f) : stored;
}

tensor::Array VisionLanguageLayout::qwen35VisionTensor(const Key& key, const tensor::Array& stored) {
  if (key.makers && key.path == "patch_embed.proj.weight" && stored.ndim() == 5)
    return tensor::nn::channelsLastFromPyTorch(stored);
  return stored;
}

}  // namespace fluxtext
