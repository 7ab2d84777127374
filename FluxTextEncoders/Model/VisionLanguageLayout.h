#pragma once

#include <string>

#include "Tensor/Array.h"

namespace fluxtext {

// The namings a Qwen3-VL or Qwen3.5 checkpoint comes in. The makers' own ("model.language_model.…",
// "model.visual.…", "lm_head.…" and Qwen3.5's multi-token-prediction "mtp.…") keeps PyTorch's
// orders and, for Qwen3.5, RMS norms centred on zero; the array framework's community copies
// ("language_model.model.…", "language_model.lm_head.…", "vision_tower.…") and the bare form
// ("model.…", "lm_head.…") hold the tensors as the models use them.
struct VisionLanguageLayout {
  enum class Part { language, vision, unused };
  struct Key {
    Part part;
    std::string path;  // in the language model's tree ("model.…", "lm_head.…") or the vision tower's
    bool makers;       // stored in the makers' naming, so in their orders
  };

  static Key classify(const std::string& stored);
  // A Qwen3.5 language tensor in the form the model holds: from the makers' layout the short
  // convolution [channels, 1, kernel] becomes [channels, kernel, 1] and every zero-centred RMS norm
  // (the layers' two, the query and key norms, the final one) carries 1 + weight, in float32 as
  // the makers compute it; anything else, and every tensor of the other layouts, as stored.
  static tensor::Array qwen35LanguageTensor(const Key& key, const tensor::Array& stored);
  // A Qwen3.5 vision tensor in the form the encoder holds: the makers' patch convolution
  // [out, in, t, h, w] becomes channels-last [out, t, h, w, in].
  static tensor::Array qwen35VisionTensor(const Key& key, const tensor::Array& stored);
};

}  // namespace fluxtext
