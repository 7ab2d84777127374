/*
 * Turns one pre-tokenized word into vocabulary ids by byte-pair merging. The constructor builds
 * the vocabulary index first, since the unknown token, byte fallbacks and merges are all resolved
 * through it. tokenize answers from a cache shared between threads when it can and otherwise runs
 * merge, which works on a linked list of symbols and a queue of possible joins. Everything but the
 * cache stays unchanged after construction, so the lock guards the cache alone.
 */
#include "Platform/Tokenizers/BpeModel.h"

#include <cstdio>
#include <queue>

#include "Platform/Tokenizers/Utf8.h"

namespace platform::tokenizers {

BpeModel::BpeModel(const nlohmann::json& node, Vocabulary vocabulary, const Merges& merges,
                   const ComponentContext& context) {
  // Ids index a table, so they must be dense enough: a stray huge id would ask for gigabytes.
  const auto limit = static_cast<int64_t>(vocabulary.size()) + (int64_t{1} << 20);
  for (const auto& [token, id] : vocabulary)
    if (id < 0 || id > limit)
      context.invalid("vocabulary entry \"" + token + "\" has no valid id (" + std::to_string(id) + ")");
  vocab_.build(std::move(vocabulary));

  continuingSubwordPrefix_ = context.string(node, "continuing_subword_prefix", "");
  endOfWordSuffix_ = context.string(node, "end_of_word_suffix", "");
  fuseUnk_ = context.boolean(node, "fuse_unk", false);
  byteFallback_ = context.boolean(node, "byte_fallback", false);
  ignoreMerges_ = context.boolean(node, "ignore_merges", false);
  if (node.contains("dropout") && node["dropout"].is_number() && node["dropout"].get<double>() > 0)
    context.unsupported("BPE option", "dropout");
  const std::string unk = context.string(node, "unk_token", "");
  if (!unk.empty()) {
    if (auto id = tokenToId(unk))
      unkId_ = *id;
    else
      context.invalid("the unknown token \"" + unk + "\" is not in the vocabulary");
  }
  byteFallbackIds_.assign(256, -1);
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    // Byte 10 looks for "<0x0A>"; a name absent from the vocabulary leaves -1 in place.
    if (auto id = tokenToId(name)) byteFallbackIds_[b] = *id;
  }

  merges_.reserve(merges.size());
  int32_t rank = 0;
  std::string joined;
  for (const auto& [left, right] : merges) {
    const auto leftId = tokenToId(left), rightId = tokenToId(right);
    std::string_view rightPart = right;
    // The right-hand part loses the continuing prefix when joined: with prefix "##", "a" and "##b"
    // look for "ab", not "a##b".
    if (!continuingSubwordPrefix_.empty() &&
        rightPart.substr(0, continuingSubwordPrefix_.size()) == continuingSubwordPrefix_)
      rightPart.remove_prefix(continuingSubwordPrefix_.size());
    joined.assign(left).append(rightPart);
    const auto joinedId = tokenToId(joined);
    if (!leftId || !rightId || !joinedId)
      context.invalid("the merge \"" + left + " " + right + "\" uses a token that is not in the vocabulary");
    merges_.insert(*leftId, *rightId, {rank++, *joinedId});
  }
  cache_.reserve(1024);
}

void BpeModel::tokenize(std::string_view word, std::vector<int32_t>& ids) const {
  if (word.empty()) return;
  if (ignoreMerges_) {
    if (auto id = tokenToId(word)) {
      ids.push_back(*id);
      return;
    }
  }
  const bool cacheable = word.size() <= cachedWordLimit;
  if (cacheable) {
    std::shared_lock lock(cacheLock_);
    const auto it = cache_.find(word);
    if (it != cache_.end()) {
      ids.insert(ids.end(), it->second.begin(), it->second.end());
      return;
    }
  }
  // ids may hold earlier words already, so this marks where the new ids start for the cache copy.
  const size_t first = ids.size();
  merge(word, ids);
  if (cacheable) {
    // No lock is held while merging, so two threads may work out the same word; emplace then keeps
    // the first result, and both are equal. A full cache takes no more words but still answers for
    // those it has.
    std::unique_lock lock(cacheLock_);
    if (cache_.size() < cacheCapacity)
      cache_.emplace(std::string(word), std::vector<int32_t>(ids.begin() + first, ids.end()));
  }
}

// Symbols form a doubly linked list inside a vector: a join unlinks the right-hand neighbour but
// leaves it in place, so positions held in the queue stay valid.
void BpeModel::merge(std::string_view word, std::vector<int32_t>& ids) const {
  struct Symbol {
    int32_t id;
    int32_t previous;
    int32_t next;
    bool alive;
  };
  std::vector<Symbol> symbols;
  symbols.reserve(word.size());
  bool previousUnknown = false;
  std::string piece;
  for (size_t i = 0; i < word.size();) {
    const size_t n = characterLength(word, i);
    const bool isFirst = i == 0, isLast = i + n >= word.size();
    piece.clear();
    // With prefix "##" and suffix "</w>", "abc" is looked up as "a", "##b" and "##c</w>".
    if (!isFirst) piece += continuingSubwordPrefix_;
    piece.append(word.substr(i, n));
    if (isLast) piece += endOfWordSuffix_;
    const auto id = tokenToId(piece);
    const auto push = [&](int32_t value) {
      symbols.push_back(
          {value, static_cast<int32_t>(symbols.size()) - 1, static_cast<int32_t>(symbols.size()) + 1, true});
    };
    if (id) {
      push(*id);
      previousUnknown = false;
    } else {
      bool fellBack = false;
      if (byteFallback_) {
        fellBack = true;
        // The fallback is all or nothing: one byte without an id turns it down for the whole
        // character.
        for (size_t k = i; k < i + n; ++k)
          if (byteFallbackIds_[static_cast<unsigned char>(word[k])] < 0) fellBack = false;
        if (fellBack)
          for (size_t k = i; k < i + n; ++k) push(byteFallbackIds_[static_cast<unsigned char>(word[k])]);
      }
      if (fellBack) {
        previousUnknown = false;
      } else if (unkId_) {
        // With fuse_unk a run of unknown characters yields one unknown id; a known or byte-encoded
        // character ends the run.
        if (!(fuseUnk_ && previousUnknown)) push(*unkId_);
        previousUnknown = true;
      }
      // Without an unknown token the character is left out.
    }
    i += n;
  }
  if (symbols.empty()) return;
  symbols.back().next = -1;

  struct Candidate {
    int32_t rank;
    int32_t position;
    int32_t id;
    bool operator>(const Candidate& other) const {
      return rank != other.rank ? rank > other.rank : position > other.position;
    }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
  const auto offer = [&](int32_t position) {
    const int32_t next = symbols[static_cast<size_t>(position)].next;
    if (next < 0) return;
    if (const auto* m = merges_.find(symbols[static_cast<size_t>(position)].id, symbols[static_cast<size_t>(next)].id))
      queue.push({m->rank, position, m->id});
  };
  for (int32_t p = 0; p + 1 < static_cast<int32_t>(symbols.size()); ++p) offer(p);
  while (!queue.empty()) {
    const Candidate top = queue.top();
    queue.pop();
    Symbol& left = symbols[static_cast<size_t>(top.position)];
    // A position may be queued several times, and entries are not removed when a join outdates
    // them, so they are tested when popped.
    if (!left.alive || left.next < 0) continue;
    const auto* m = merges_.find(left.id, symbols[static_cast<size_t>(left.next)].id);
    if (!m || m->rank != top.rank || m->id != top.id) continue;  // the pair changed since it was offered
    Symbol& right = symbols[static_cast<size_t>(left.next)];
    left.id = top.id;
    right.alive = false;
    left.next = right.next;
    if (right.next >= 0) symbols[static_cast<size_t>(right.next)].previous = top.position;
    // Joining changes the left symbol's id, so its pairs with both neighbours are new and have to
    // be offered again.
    if (left.previous >= 0) offer(left.previous);
    offer(top.position);
  }
  // Position 0 survives, since a join keeps the left symbol, so the walk can start there.
  for (int32_t p = 0; p >= 0; p = symbols[static_cast<size_t>(p)].next)
    ids.push_back(symbols[static_cast<size_t>(p)].id);
}

}  // namespace platform::tokenizers
