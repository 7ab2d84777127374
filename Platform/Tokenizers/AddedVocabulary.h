#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Tokenizers/ComponentContext.h"

namespace platform::tokenizers {

class Normalizer;

// A token given whole in "added_tokens", matched in the text before the model sees it.
struct AddedToken {
  int32_t id = 0;
  std::string content;
  bool special = false;
  bool singleWord = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
};

// One stretch of text: an added token's id, or text still to be tokenized.
struct TextSegment {
  std::string_view text;
  std::optional<int32_t> id;
};

// The added tokens and the two matchers that find them: one over the raw text (tokens that are
// not normalized) and one over normalized text.
class AddedVocabulary {
 public:
  AddedVocabulary() = default;
  AddedVocabulary(const nlohmann::json& list, const Normalizer* normalizer, const ComponentContext& context);

  // Cuts text at the matches of the raw (normalized == false) or the normalized tokens, leftmost
  // first and longest among those starting at the same place, honouring lstrip, rstrip and
  // single_word.
  std::vector<TextSegment> split(std::string_view text, bool normalizedTokens) const;

  const AddedToken* byId(int32_t id) const;
  std::optional<int32_t> idOf(std::string_view content) const;
  bool isSpecial(int32_t id) const;
  int32_t highestId() const { return highestId_; }

 private:
  struct Matcher {
    // A byte trie: node 0 is the root; terminal marks the token index ending there (-1 for none).
    struct Node {
      std::unordered_map<unsigned char, int32_t> children;
      int32_t terminal = -1;
    };
    std::vector<Node> nodes{Node{}};
    bool firstByte[256] = {};
    void add(const std::string& pattern, int32_t token);
    // Length of the longest pattern starting at `at`, with its token, or 0.
    size_t longestAt(std::string_view text, size_t at, int32_t& token) const;
  };

  std::vector<AddedToken> tokens_;
  std::unordered_map<int32_t, size_t> byId_;
  std::unordered_map<std::string, int32_t> byContent_;
  Matcher raw_, normalized_;
  int32_t highestId_ = -1;
};

}  // namespace platform::tokenizers
