#pragma once
// A tiny Mistral folder: the decoder checkpoint of TinyDecoder.h and a tekken.json whose 54
// single-byte tokens and 10 special ids cover the model's 64 ids.
#include <filesystem>
#include <string>

#include "tests/FluxTextEncoders/Model/TinyDecoder.h"
#include "tests/FluxTextEncoders/Tokenizer/TekkenFixture.h"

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

inline Weights writeTinyMistral(const std::filesystem::path& folder, const Spec& s, uint64_t seed = 7) {
  const Weights w = writeCheckpoint(folder, s, seed);
  TekkenSpec t;
  for (char c : mistralAlphabet()) t.tokens.push_back(std::string(1, c));
  t.specials = {"<unk>", "<s>", "</s>", "[INST]", "[/INST]", "<pad>", "[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]"};
  writeJson(folder / "tekken.json", tekkenJson(t));
  return w;
}

}  // namespace fluxtext::tiny
