#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Tokenizers/ComponentContext.h"
#include "Platform/Tokenizers/MergeTable.h"
#include "Platform/Tokenizers/TokenIndex.h"

namespace platform::tokenizers {

// Byte-pair encoding: a word becomes its characters' ids, then the ranked merges join neighbours,
// the lowest rank first (the leftmost among equals).
class BpeModel {
 public:
  using Vocabulary = std::vector<std::pair<std::string, int64_t>>;
  using Merges = std::vector<std::pair<std::string, std::string>>;

  // The options of a "model" node of type "BPE" with its vocabulary and merges (read apart from
  // the node, see TokenizerJson); throws TokenizerError on anything it cannot use.
  BpeModel(const nlohmann::json& node, Vocabulary vocabulary, const Merges& merges, const ComponentContext& context);

  // Appends the ids of one pre-tokenized word.
  void tokenize(std::string_view word, std::vector<int32_t>& ids) const;

  std::optional<int32_t> tokenToId(std::string_view token) const { return vocab_.find(token); }
  const std::string* idToToken(int32_t id) const { return vocab_.text(id); }
  // One more than the highest id.
  size_t idLimit() const { return vocab_.limit(); }

 private:
  void merge(std::string_view word, std::vector<int32_t>& ids) const;

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  TokenIndex vocab_;
  MergeTable merges_;
  std::optional<int32_t> unkId_;
  std::string continuingSubwordPrefix_;
  std::string endOfWordSuffix_;
  bool fuseUnk_ = false;
  bool byteFallback_ = false;
  bool ignoreMerges_ = false;
  std::vector<int32_t> byteFallbackIds_;  // "<0x00>" .. "<0xFF>", -1 where absent

  // Words seen before, shared by every caller; bounded so a long stream of new words cannot grow it.
  static constexpr size_t cacheCapacity = 1 << 16;
  static constexpr size_t cachedWordLimit = 128;
  mutable std::shared_mutex cacheLock_;
  mutable std::unordered_map<std::string, std::vector<int32_t>, StringHash, std::equal_to<>> cache_;
};

}  // namespace platform::tokenizers
