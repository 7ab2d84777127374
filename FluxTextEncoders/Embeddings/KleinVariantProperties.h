/*
 * Maps each klein variant to its fixed values through stateless static functions. Most of them
 * test for klein9B and treat other values as klein4B, so a new variant needs its own branch in
 * each.
 */
#pragma once

#include <string>
#include <vector>

#include "FluxTextEncoders/Configuration/KleinVariant.h"
#include "FluxTextEncoders/Configuration/Qwen3Config.h"

namespace fluxtext {

// The fixed values of each klein variant: its name, its Qwen3 checkpoint and its embedding width.
struct KleinVariantProperties {
  static std::vector<KleinVariant> allCases() { return {KleinVariant::klein4B, KleinVariant::klein9B}; }
  static std::string displayName(KleinVariant v) { return v == KleinVariant::klein9B ? "Klein 9B" : "Klein 4B"; }
  // Both variants use the same layers, hence the unnamed parameter.
  static std::vector<int> hiddenStateLayers(KleinVariant) { return {9, 18, 27}; }
  static int hiddenSize(KleinVariant v) { return v == KleinVariant::klein9B ? 4096 : 2560; }
  // The factor 3 is the number of hidden-state layers above: 3 × 2560 = 7680 and 3 × 4096 = 12288.
  // The extractors' embeddingDimension repeats these results as literals, so change them together.
  static int outputDimension(KleinVariant v) { return 3 * hiddenSize(v); }
  static std::string qwen3ModelId(KleinVariant v) {
    return v == KleinVariant::klein9B ? "lmstudio-community/Qwen3-8B-MLX-8bit" : "lmstudio-community/Qwen3-4B-MLX-8bit";
  }
  static std::string qwen3ModelId4bit(KleinVariant v) {
    return v == KleinVariant::klein9B ? "lmstudio-community/Qwen3-8B-MLX-4bit" : "lmstudio-community/Qwen3-4B-MLX-4bit";
  }
  static const Qwen3TextConfig& qwen3Config(KleinVariant v) {
    return v == KleinVariant::klein9B ? Qwen3TextConfig::qwen3_8B() : Qwen3TextConfig::qwen3_4B();
  }
};

}  // namespace fluxtext
