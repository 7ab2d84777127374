/*
 * Finds the added tokens of a tokenizer in text and cuts the text around them. The constructor
 * reads the JSON list, files each token in the raw or the normalized trie, and fills the lookups
 * by id and by content. split then scans with one of the tries and returns views into the caller's
 * text, which must outlive the segments. The tries hold positions in tokens_, not token ids, so a
 * match leads straight to the token's flags.
 */
#include "Platform/Tokenizers/AddedVocabulary.h"

#include "Platform/Tokenizers/Normalizer.h"
#include "Platform/Tokenizers/Utf8.h"

namespace platform::tokenizers {

namespace {

// The character that ends text[0, end), and the one that starts text[begin, ...).
char32_t lastCharacter(std::string_view text, size_t end) {
  // Needs end > 0, or end - 1 wraps around. Steps back over continuation bytes (10xxxxxx) to the
  // byte that starts the character.
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return characterAt(text, start);
}

}  // namespace

void AddedVocabulary::Matcher::add(const std::string& pattern, int32_t token) {
  if (pattern.empty()) return;
  int32_t node = 0;
  for (unsigned char b : pattern) {
    const auto it = nodes[static_cast<size_t>(node)].children.find(b);
    if (it != nodes[static_cast<size_t>(node)].children.end()) {
      node = it->second;
    } else {
      // emplace_back may move all nodes, so the parent is looked up again by index and no
      // reference to it is held across this line.
      nodes.emplace_back();
      const auto child = static_cast<int32_t>(nodes.size() - 1);
      nodes[static_cast<size_t>(node)].children.emplace(b, child);
      node = child;
    }
  }
  // The first token added for a pattern keeps it; a later duplicate leaves the trie as it was.
  if (nodes[static_cast<size_t>(node)].terminal < 0) nodes[static_cast<size_t>(node)].terminal = token;
  firstByte[static_cast<unsigned char>(pattern[0])] = true;
}

size_t AddedVocabulary::Matcher::longestAt(std::string_view text, size_t at, int32_t& token) const {
  size_t best = 0;
  int32_t node = 0;
  for (size_t i = at; i < text.size(); ++i) {
    const auto& children = nodes[static_cast<size_t>(node)].children;
    const auto it = children.find(static_cast<unsigned char>(text[i]));
    if (it == children.end()) break;
    node = it->second;
    // Walking on past a match lets a longer pattern win: with "ab" and "abcd", the text "abcx"
    // still yields 2.
    if (nodes[static_cast<size_t>(node)].terminal >= 0) {
      best = i + 1 - at;
      token = nodes[static_cast<size_t>(node)].terminal;
    }
  }
  return best;
}

AddedVocabulary::AddedVocabulary(const nlohmann::json& list, const Normalizer* normalizer,
                                 const ComponentContext& context) {
  if (list.is_null()) return;
  if (!list.is_array()) context.invalid("\"added_tokens\" is not a list");
  for (const auto& entry : list) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_integer() || !entry.contains("content") ||
        !entry["content"].is_string())
      context.invalid("an added token lacks its \"id\" or \"content\": " + entry.dump());
    AddedToken token;
    const auto id = entry["id"].get<int64_t>();
    // Checked at 64 bits, before the cast could turn a large id into a valid-looking one.
    if (id < 0 || id > INT32_MAX)
      context.invalid("the added token " + entry["content"].dump() + " has an id out of range");
    token.id = static_cast<int32_t>(id);
    token.content = entry["content"].get<std::string>();
    token.special = context.boolean(entry, "special", false);
    token.singleWord = context.boolean(entry, "single_word", false);
    token.lstrip = context.boolean(entry, "lstrip", false);
    token.rstrip = context.boolean(entry, "rstrip", false);
    token.normalized = context.boolean(entry, "normalized", !token.special);
    if (token.id < 0 || token.content.empty()) context.invalid("an added token has a negative id or no content");
    const size_t index = tokens_.size();
    // index is the place the token takes at the push_back below, so nothing may be added to
    // tokens_ in between. A repeated id or content makes these maps point to the later entry.
    byId_[token.id] = index;
    byContent_[token.content] = token.id;
    highestId_ = std::max(highestId_, token.id);
    if (token.normalized) {
      std::string pattern = token.content;
      // Text searched with this trie is normalized, so the pattern has to go through the same
      // normalizer to match. A pattern that becomes empty is passed over by add.
      if (normalizer) normalizer->normalize(pattern);
      normalized_.add(pattern, static_cast<int32_t>(index));
    } else {
      raw_.add(token.content, static_cast<int32_t>(index));
    }
    tokens_.push_back(std::move(token));
  }
}

std::vector<TextSegment> AddedVocabulary::split(std::string_view text, bool normalizedTokens) const {
  const Matcher& matcher = normalizedTokens ? normalized_ : raw_;
  std::vector<TextSegment> segments;
  size_t done = 0;  // text before this is already in segments
  size_t at = 0;
  while (at < text.size()) {
    int32_t index = -1;
    const size_t length =
        matcher.firstByte[static_cast<unsigned char>(text[at])] ? matcher.longestAt(text, at, index) : 0;
    if (length == 0) {
      ++at;
      continue;
    }
    const AddedToken& token = tokens_[static_cast<size_t>(index)];
    size_t begin = at, end = at + length;
    if (token.singleWord) {
      const bool wordBefore = begin > 0 && isAlphanumeric(lastCharacter(text, begin));
      const bool wordAfter = end < text.size() && isAlphanumeric(characterAt(text, end));
      if (wordBefore || wordAfter) {
        at = end;  // the matcher resumes after a refused match, as the reference's does
        continue;
      }
    }
    if (token.lstrip) {
      // The match may grow left over white space, but not below done, so it cannot take back text
      // already given to an earlier segment.
      while (begin > done) {
        size_t start = begin - 1;
        while (start > done && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!isWhiteSpace(characterAt(text, start))) break;
        begin = start;
      }
    }
    if (token.rstrip)
      while (end < text.size() && isWhiteSpace(characterAt(text, end))) end += characterLength(text, end);
    if (begin > done) segments.push_back({text.substr(done, begin - done), std::nullopt});
    segments.push_back({text.substr(begin, end - begin), token.id});
    // Scanning goes on after the stripped white space, so segments do not overlap and together
    // cover the whole text.
    done = at = end;
  }
  if (done < text.size()) segments.push_back({text.substr(done), std::nullopt});
  return segments;
}

const AddedToken* AddedVocabulary::byId(int32_t id) const {
  const auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &tokens_[it->second];
}

std::optional<int32_t> AddedVocabulary::idOf(std::string_view content) const {
  const auto it = byContent_.find(std::string(content));
  if (it == byContent_.end()) return std::nullopt;
  return it->second;
}

bool AddedVocabulary::isSpecial(int32_t id) const {
  const auto* token = byId(id);
  return token && token->special;
}

}  // namespace platform::tokenizers
