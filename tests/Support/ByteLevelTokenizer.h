#pragma once
// A byte-level tokenizer folder ("tokenizer.json", "tokenizer_config.json"): every byte is one id
// (0..255), no merges, plus marker tokens at chosen ids, so that a tiny model's vocabulary can
// cover them.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

struct TokenizerMarker {
  int id;
  std::string text;
  bool special;
};

// The Qwen chat markers at their real ids (the thinking markers are not special).
const std::vector<TokenizerMarker>& qwenChatMarkers();

// Creates `folder`; `config` is written as "tokenizer_config.json".
void writeByteLevelTokenizer(const std::filesystem::path& folder,
                             const std::vector<TokenizerMarker>& markers = qwenChatMarkers(),
                             const nlohmann::json& config = {{"eos_token", "<|im_end|>"},
                                                             {"pad_token", "<|endoftext|>"}});

}  // namespace testsupport
