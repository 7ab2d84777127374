#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fluxtext {

// The contents of a "tekken.json": the byte-level BPE vocabulary (its order is the merge
// priority), the pre-split expression and the special tokens, whose ids come before all regular ids.
struct TekkenVocab {
  struct Config {
    std::string pattern;
    int64_t numVocabTokens = 0;
    int64_t defaultVocabSize = 0;
    int64_t defaultNumSpecialTokens = 0;
    std::string version;
  };
  struct Token {
    int64_t rank = 0;
    std::string tokenBytes;  // standard base64
    std::optional<std::string> tokenStr;
  };
  struct SpecialToken {
    int64_t rank = 0;
    std::string tokenStr;
    bool isControl = false;
  };

  Config config;
  std::vector<Token> vocab;
  std::optional<std::vector<SpecialToken>> specialTokens;

  // Required keys and their JSON types are checked exactly; unknown keys are ignored. Throws
  // DecodingError naming the offending key; a vocabulary size below the special-token count
  // is refused too (it leaves no room for regular tokens).
  static TekkenVocab fromJson(const nlohmann::json& json);
};

// The ids a "generation_config.json" overrides (each optional).
struct TekkenGenerationIds {
  std::optional<int64_t> bosTokenId;
  std::optional<int64_t> eosTokenId;
  std::optional<int64_t> padTokenId;

  static TekkenGenerationIds fromJson(const nlohmann::json& json);
};

}  // namespace fluxtext
