#pragma once
// A tiny Mistral folder: the decoder checkpoint of TinyDecoder.h and a tekken.json whose 54
// single-byte tokens and 10 special ids cover the model's 64 ids.
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/Support/TekkenFolder.h"
#include "tests/Support/TinyDecoder.h"

namespace fluxtext::tiny {

inline const std::string& mistralAlphabet() {
  static const std::string letters = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ.";
  return letters;
}

inline Spec mistralSpec(int layers = 2) {
  Spec s;
  s.layers = layers;
  s.queryKeyNorms = false;
  s.tie = false;
  s.withHead = true;
  return s;
}

// Deep enough for the dev layers 10, 20 and 30, narrow enough to be quick.
inline Spec mistralDevSized() { return narrow(mistralSpec(), 31); }

inline Weights writeTinyMistral(const std::filesystem::path& folder, const Spec& s, uint64_t seed = 7,
                                const Weights& extra = {}) {
  const Weights w = writeCheckpoint(folder, s, seed, extra);
  TekkenSpec t;
  for (char c : mistralAlphabet()) t.tokens.push_back(std::string(1, c));
  t.specials = {"<unk>", "<s>", "</s>", "[INST]", "[/INST]", "<pad>", "[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]"};
  writeJson(folder / "tekken.json", tekkenJson(t));
  return w;
}

// A Mistral folder whose model answers the end-of-sequence id whatever the prompt: a large bias
// in every layer's MLP output makes the final hidden state nearly constant, and the head's row
// of that id points along it. Generations through it end at once, so tests of what drives them
// stay quick.
inline void writeSilentMistral(const std::filesystem::path& folder, const Spec& s) {
  Weights extra;
  for (int i = 0; i < s.layers; ++i) {
    const std::string mlp = "model.layers." + std::to_string(i) + ".mlp.";
    extra[mlp + "down_proj.bias"] = tensor::full({s.hidden}, 100.0);
    extra[mlp + "gate_proj.bias"] = tensor::zeros({s.intermediate});
    extra[mlp + "up_proj.bias"] = tensor::zeros({s.intermediate});
  }
  std::vector<float> head(size_t(s.vocab) * size_t(s.hidden), 0.0f);
  for (int j = 0; j < s.hidden; ++j) head[size_t(2 * s.hidden + j)] = 10.0f;  // id 2 is "</s>"
  extra["lm_head.weight"] = tensor::Array::fromVector(head, {s.vocab, s.hidden});
  writeTinyMistral(folder, s, 7, extra);
  auto config = configJson(s);
  config["mlp_bias"] = true;
  std::ofstream(folder / "config.json") << config.dump();
}

}  // namespace fluxtext::tiny
