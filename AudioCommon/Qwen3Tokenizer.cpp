/*
 * Turns text into token ids and back with two maps, id to text and text to id, filled from a
 * vocabulary file and the optional files beside it. load fills the maps and the merge list and
 * then builds merger_ from them, so a change to tokenToId_ or the merges needs a new build before
 * merged encoding sees it. encode goes through merger_ once merges exist and otherwise looks up
 * single characters; decode needs just the id map and undoes the byte-level mapping.
 */
#include "AudioCommon/Qwen3Tokenizer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_set>

#include "AudioCommon/AudioLog.h"
#include "Platform/Files/FileError.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Logging/DiagnosticWriter.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Platform/Text/UserCharacters.h"
#include "Platform/Tokenizers/ByteLevel.h"

namespace audio {
namespace {

// Rethrows a FileError as std::system_error, the type load promises; an error number of 0 becomes
// EINVAL so that the code never reads as success.
std::string readFile(const std::filesystem::path& path) {
  try {
    return platform::files::InputFile::readText(path.string());
  } catch (const platform::files::FileError& e) {
    // A pipe or a device is refused like a missing file.
    throw std::system_error(e.error() != 0 ? e.error() : EINVAL, std::generic_category(), e.what());
  }
}

// Decimal id text: optional sign, digits, nothing else, within 64 bits.
std::optional<int64_t> parseId(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good id. The checks above leave overflow as the one failure: "+12" gives 12, while "-" and
  // "12a" never get here.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return int64_t(v);
}

bool isLineBreak(char32_t c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

const std::vector<std::string>& byteToUnicode() {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t(256);
    for (int b = 0; b < 256; ++b)
      t[size_t(b)] = platform::tokenizers::ByteLevel::charsOf(static_cast<unsigned char>(b));
    return t;
  }();
  return table;
}

// Built by inverting byteToUnicode(), so the two tables cannot drift apart.
const std::unordered_map<std::string, uint8_t>& unicodeToByte() {
  static const std::unordered_map<std::string, uint8_t> table = [] {
    std::unordered_map<std::string, uint8_t> t;
    for (int b = 0; b < 256; ++b) t[byteToUnicode()[size_t(b)]] = uint8_t(b);
    return t;
  }();
  return table;
}

// The map is walked by rising id, so when two ids share a text, tokenToId_ keeps the higher one.
// No merges are set here, which leaves encode on its single-character path.
Qwen3Tokenizer::Qwen3Tokenizer(const std::map<int64_t, std::string>& idToToken) {
  for (const auto& [id, token] : idToToken) {
    idToToken_[id] = token;
    tokenToId_[token] = id;
  }
}

void Qwen3Tokenizer::load(const std::filesystem::path& vocabFile) {
  const nlohmann::json vocab = nlohmann::json::parse(readFile(vocabFile));
  if (!vocab.is_object()) throw TokenizerError::invalidFormat("Expected {token: id} dictionary");
  // The whole dictionary is checked before the first entry is stored, so a bad id leaves both maps
  // as they were.
  for (const auto& [token, id] : vocab.items())
    if (!id.is_number_integer()) throw TokenizerError::invalidFormat("Expected {token: id} dictionary");
  for (const auto& [token, id] : vocab.items()) {
    idToToken_[id.get<int64_t>()] = token;
    tokenToId_[token] = id.get<int64_t>();
  }
  const auto folder = vocabFile.parent_path();
  std::error_code ec;
  try {
    // With an error code passed in, exists() gives false instead of throwing, so a path that
    // cannot be examined counts as absent.
    if (std::filesystem::exists(folder / "tokenizer_config.json", ec))
      loadAddedTokens(folder / "tokenizer_config.json");
    if (std::filesystem::exists(folder / "merges.txt", ec)) loadMerges(folder / "merges.txt");
  } catch (...) {
    // What was stored before the failure stays, so encoding follows it.
    buildMerger();
    throw;
  }
  // Built last, because merges are filtered against the vocabulary with the added tokens already
  // in it.
  buildMerger();
  AudioLog::modelLoading.debug("Loaded tokenizer with " + std::to_string(idToToken_.size()) + " tokens, " +
                               std::to_string(bpeMerges_.size()) + " merges");
}

void Qwen3Tokenizer::buildMerger() {
  merger_.reset();
  // encode tests the same list before it uses merger_, so a null merger_ is not reached.
  if (bpeMerges_.empty()) return;
  // Ids beyond 2^20 cannot be held by the library's dense index; no trained vocabulary has them.
  constexpr int64_t idLimit = int64_t{1} << 20;
  std::vector<std::pair<std::string, int64_t>> vocabulary;
  vocabulary.reserve(tokenToId_.size());
  for (const auto& [token, id] : tokenToId_)
    if (id >= 0 && id <= idLimit) vocabulary.emplace_back(token, id);
  // Each pair once, ordered by its rank (a pair on two lines ranks at the later one). A merge whose
  // parts or result the vocabulary lacks is left out: it could only build symbols that are dropped.
  const auto known = [&](const std::string& token) {
    // Uses the same id range as the vocabulary filter above, limit included: 1048576 passes,
    // 1048577 does not. The two must agree, or a merge could name a token that was not handed
    // over.
    const auto it = tokenToId_.find(token);
    return it != tokenToId_.end() && it->second >= 0 && it->second <= idLimit;
  };
  std::vector<std::pair<int64_t, const std::pair<std::string, std::string>*>> ranked;
  std::unordered_set<std::string> seen;
  for (const auto& merge : bpeMerges_) {
    std::string key = merge.first + " " + merge.second;
    if (!known(merge.first) || !known(merge.second) || !known(merge.first + merge.second)) continue;
    const int64_t rank = bpeMergeRanks_.at(key);
    // Keeps a pointer into bpeMerges_, which must not grow until the pairs are copied below. A
    // pair listed at 5 and 9 enters once, with rank 9, since both copies look up the same key.
    if (seen.insert(std::move(key)).second) ranked.emplace_back(rank, &merge);
  }
  // Needed because the list is in order of first appearance, while a repeated pair ranks by its
  // last one; the position in merges is what carries the priority from here on.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> merges;
  merges.reserve(ranked.size());
  for (const auto& [rank, merge] : ranked) merges.push_back(*merge);
  merger_ = platform::tokenizers::Tokenizer::fromVocabulary(std::move(vocabulary), std::move(merges),
                                                            platform::tokenizers::WordSplit::beforeBlanks);
}

void Qwen3Tokenizer::loadAddedTokens(const std::filesystem::path& file) {
  const nlohmann::json config = nlohmann::json::parse(readFile(file));
  if (!config.is_object() || !config.contains("added_tokens_decoder")) return;
  const auto& added = config["added_tokens_decoder"];
  if (!added.is_object()) return;
  // One entry that is not an object discards the whole table, and this is settled before anything
  // is stored. Entries with a bad id or without a text are skipped one by one below.
  for (const auto& [key, value] : added.items())
    if (!value.is_object()) return;
  int count = 0;
  for (const auto& [key, value] : added.items()) {
    const auto id = parseId(key);
    if (!id || !value.contains("content") || !value["content"].is_string()) continue;
    const std::string content = value["content"].get<std::string>();
    // An added token replaces the vocabulary's text for the same id.
    idToToken_[*id] = content;
    tokenToId_[content] = *id;
    ++count;
  }
  AudioLog::modelLoading.debug("Loaded " + std::to_string(count) + " added tokens from tokenizer_config.json");
}

void Qwen3Tokenizer::loadMerges(const std::filesystem::path& file) {
  const std::string text = readFile(file);
  const std::u32string scalars = platform::text::scalars(text);
  // Invalid bytes turn into U+FFFD when decoded, so text that does not survive the round trip was
  // not UTF-8.
  if (platform::text::toUtf8(scalars) != text) throw TokenizerError::invalidFormat("merges.txt is not UTF-8 text");
  std::vector<std::string> pieces;
  std::u32string current;
  for (char32_t c : scalars) {
    // Each break character ends a piece, so CR LF leaves an empty piece between two lines. That
    // uses up an index but keeps the order, which is all that ranks need.
    if (isLineBreak(c)) {
      pieces.push_back(platform::text::toUtf8(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last line may have no break after it.
  pieces.push_back(platform::text::toUtf8(current));
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& line = pieces[i];
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    // A merge line holds exactly one space, with text on both sides: "a b" passes; "ab", " b", "a
    // " and "a b c" are skipped.
    if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos || space == 0 ||
        space + 1 == line.size())
      continue;
    const std::string left = line.substr(0, space), right = line.substr(space + 1);
    bpeMerges_.emplace_back(left, right);
    // The rank is the piece's index, skipped pieces included: after a "#" header at 0, the first
    // merge ranks 1. Assigning lets a later line override an earlier one.
    bpeMergeRanks_[left + " " + right] = int64_t(i);
  }
}

std::vector<int64_t> Qwen3Tokenizer::encode(const std::string& text) const {
  std::vector<int64_t> ids;
  if (bpeMerges_.empty()) {
    // Without merges each user-visible character is looked up as written, with no byte-level
    // mapping, and unknown ones are dropped.
    for (const std::string& ch : platform::text::userCharacters(text))
      if (auto it = tokenToId_.find(ch); it != tokenToId_.end()) ids.push_back(it->second);
    return ids;
  }
  // Cut before whole-character blanks, byte-level mapping, merges; symbols the vocabulary lacks are
  // dropped.
  for (const int32_t id : merger_->encode(text, false)) ids.push_back(id);
  return ids;
}

// Collects the bytes of all tokens before decoding them, because one character's UTF-8 sequence
// can be spread over several tokens. Ids without a text are skipped.
std::string Qwen3Tokenizer::decode(const std::vector<int64_t>& tokens) const {
  std::string bytes;
  auto endsWith = [](const std::string& s, const std::string& e) {
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
  };
  for (int64_t id : tokens) {
    const auto it = idToToken_.find(id);
    if (it == idToToken_.end()) continue;
    const std::string& token = it->second;
    // Order matters: "<|im_end|>" is dropped here, while "<asr_text>" falls to the next test and
    // is copied as it stands. Anything else is mapped back to bytes.
    if (token.rfind("<|", 0) == 0 && endsWith(token, "|>")) continue;
    if (token.rfind("<", 0) == 0 && endsWith(token, ">") && token.find('|') == std::string::npos) {
      bytes += token;
      continue;
    }
    platform::tokenizers::ByteLevel::appendBytes(token, bytes);
  }
  // Invalid sequences become U+FFFD on the way through the scalar view.
  std::u32string text = platform::text::scalars(bytes);
  // Tabs and space characters are trimmed but line breaks are not, so " hi \n" becomes "hi \n".
  auto trimmable = [](char32_t c) {
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
  };
  size_t a = 0, b = text.size();
  while (a < b && trimmable(text[a])) ++a;
  while (b > a && trimmable(text[b - 1])) --b;
  return platform::text::toUtf8(text.substr(a, b - a));
}

// Matches the stored spelling exactly: "Ġuser" and " user" are different keys.
std::optional<int64_t> Qwen3Tokenizer::getTokenId(const std::string& token) const {
  const auto it = tokenToId_.find(token);
  if (it == tokenToId_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Qwen3Tokenizer::getToken(int64_t id) const {
  const auto it = idToToken_.find(id);
  if (it == idToToken_.end()) return std::nullopt;
  return it->second;
}

void Qwen3Tokenizer::debugTokenMappings() const {
  // Some words and the line feed are listed both plain and in byte-level form, to show which
  // spelling the vocabulary holds.
  static const char* texts[] = {"<|im_start|>",
                                "<|im_end|>",
                                "<|audio_start|>",
                                "<|audio_end|>",
                                "<|audio_pad|>",
                                "<asr_text>",
                                "<|endoftext|>",
                                "system",
                                "user",
                                "assistant",
                                "language",
                                "English",
                                "Ġsystem",
                                "Ġuser",
                                "Ġassistant",
                                "Ġlanguage",
                                "ĠEnglish",
                                "\n",
                                "Ċ"};
  platform::logging::outputDiagnostic("Token ID mappings:\n");
  for (const char* t : texts) {
    const auto id = getTokenId(t);
    platform::logging::outputDiagnostic(std::string("  '") + t + "' -> " +
                                        (id ? std::to_string(*id) : std::string("NOT FOUND")) + "\n");
  }
}

}  // namespace audio
