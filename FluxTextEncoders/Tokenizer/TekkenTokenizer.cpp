/*
 * Turns text and chat messages into token ids and back, using either a Tekken vocabulary held here
 * or a library tokenizer. Construction picks the source, and a set hfTokenizer then steers the
 * later calls. On the Tekken path text is split into chunks, each chunk is merged into ranked byte
 * strings, and ids are ranks shifted up by numSpecialTokens. Decoding reverses the shift. Chat
 * messages go through the library's template when it works, otherwise through a fixed layout of
 * marker tokens.
 */
#include "FluxTextEncoders/Tokenizer/TekkenTokenizer.h"

#include <limits>

#include "FluxTextEncoders/Tokenizer/TekkenTokenizerError.h"
#include "FluxTextEncoders/Tokenizer/TekkenVocab.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Text/Base64.h"
#include "Platform/Tokenizers/Utf8.h"
#include "Tensor/Ops.h"

namespace fluxtext {

namespace {

// Repair changes only malformed bytes, so unchanged text was valid.
bool isValidUtf8(const std::string& bytes) { return platform::tokenizers::repairedUtf8(bytes) == bytes; }

// Clamps instead of wrapping: 3000000000 becomes 2147483647.
int32_t toId(int64_t value) {
  return int32_t(std::max<int64_t>(std::numeric_limits<int32_t>::min(),
                                   std::min<int64_t>(std::numeric_limits<int32_t>::max(), value)));
}

}  // namespace

// Without a path a tiny built-in vocabulary is used. With one, an unreadable tekken.json leads to
// the library tokenizer, whereas a readable file that fails to decode throws and is not replaced
// by the fallback.
TekkenTokenizer::TekkenTokenizer(const std::optional<std::string>& modelPath) {
  if (!modelPath) {
    loadDefaultTokenizer();
    return;
  }
  const std::string path = *modelPath + "/tekken.json";
  const auto text = platform::files::InputFile::tryReadText(path);
  if (!text) {
    FluxDebug::log("Cannot load " + path + ", trying HuggingFace tokenizer format...");
    loadLibraryTokenizer(*modelPath);
    return;
  }
  loadTekkenFile(*modelPath, *text);
}

std::shared_ptr<TekkenTokenizer> TekkenTokenizer::fromPretrained(const std::string& modelPath) {
  return std::make_shared<TekkenTokenizer>(modelPath);
}

void TekkenTokenizer::loadTekkenFile(const std::string& modelPath, const std::string& text) {
  const std::string path = modelPath + "/tekken.json";
  TekkenVocab file;
  try {
    file = TekkenVocab::fromJson(json::parse(text));
  } catch (const FluxEncoderError& e) {
    // Only decoding failures are reworded as an invalid Tekken file; other encoder errors keep
    // their kind.
    if (!e.decoding()) throw;
    FluxDebug::error(std::string("Error parsing Tekken JSON: ") + e.what());
    throw TekkenTokenizerError::invalidTekkenFile(path, e.what());
  }
  try {
    // A pattern the regex engine rejects does not stop loading; splitByPattern checks for the
    // empty regex.
    compiledRegex.emplace(file.config.pattern);
  } catch (const std::invalid_argument&) {
    compiledRegex.reset();  // white-space pre-split
  }
  numSpecialTokens = file.config.defaultNumSpecialTokens;
  // The configured size includes the special tokens. A size of 100 with 10 specials keeps at most
  // the first 90 entries.
  const int64_t regular = file.config.defaultVocabSize - file.config.defaultNumSpecialTokens;
  const size_t count = std::min(file.vocab.size(), size_t(regular));
  for (size_t i = 0; i < count; ++i) {
    const auto& token = file.vocab[i];
    const auto bytes = platform::text::decodeBase64(token.tokenBytes);
    // Skipping an entry does not move the others, since ranks come from the entries and not from
    // the index.
    if (!bytes) continue;
    const std::string key(bytes->begin(), bytes->end());
    // Keys are raw bytes and may hold only part of a UTF-8 character. The two maps serve encoding
    // and decoding, so they are filled together.
    mergeableRanks[key] = token.rank;
    rankToBytes[token.rank] = key;
  }
  if (file.specialTokens) {
    // Ties marker texts to the members that hold their ids; a marker absent from the file leaves
    // its member as it was.
    const std::pair<const char*, int32_t*> named[] = {
        {"<s>", &bosTokenId},
        {"</s>", &eosTokenId},
        {"<pad>", &padTokenId},
        {"[INST]", &instTokenId},
        {"[/INST]", &endInstTokenId},
        {"[SYSTEM_PROMPT]", &systemPromptTokenId},
        {"[/SYSTEM_PROMPT]", &endSystemPromptTokenId},
    };
    for (const auto& special : *file.specialTokens) {
      // A special token's rank is already its id, so no offset is added here or in decode.
      reverseSpecialTokensMap[special.rank] = special.tokenStr;
      for (const auto& [text, id] : named) {
        if (special.tokenStr == text) *id = toId(special.rank);
      }
    }
    FluxDebug::log("Loaded " + std::to_string(file.specialTokens->size()) + " special tokens");
  }
  // Runs after the special tokens so that ids in generation_config.json take precedence.
  applyGenerationConfig(modelPath);
  FluxDebug::log("Loaded tokenizer with " + std::to_string(mergeableRanks.size()) +
                 " tokens, numSpecialTokens=" + std::to_string(numSpecialTokens));
}

void TekkenTokenizer::applyGenerationConfig(const std::string& modelPath) {
  const auto text = platform::files::InputFile::tryReadText(modelPath + "/generation_config.json");
  // The file is optional; without it the ids set so far stand.
  if (!text) return;
  try {
    const auto ids = TekkenGenerationIds::fromJson(json::parse(*text));
    if (ids.bosTokenId) bosTokenId = toId(*ids.bosTokenId);
    if (ids.eosTokenId) eosTokenId = toId(*ids.eosTokenId);
    if (ids.padTokenId) padTokenId = toId(*ids.padTokenId);
  } catch (const FluxEncoderError& e) {
    // An undecodable file (an id given as a list, say) is ignored as a whole.
    if (!e.decoding()) throw;
  }
}

void TekkenTokenizer::loadLibraryTokenizer(const std::string& modelPath) {
  try {
    hfTokenizer = platform::tokenizers::Tokenizer::fromFolder(modelPath, true);
  } catch (const std::exception& e) {
    FluxDebug::error(std::string("Failed to load HuggingFace tokenizer: ") + e.what());
    throw TekkenTokenizerError::noTokenizer(modelPath, e.what());
  }
  // An id the library does not supply keeps its present value.
  if (auto bos = hfTokenizer->bosTokenId()) bosTokenId = *bos;
  if (auto eos = hfTokenizer->eosTokenId()) eosTokenId = *eos;
  FluxDebug::log("Loaded HuggingFace tokenizer successfully");
}

void TekkenTokenizer::loadDefaultTokenizer() {
  // Matches a run of word characters or a single other character that is not white space.
  compiledRegex.emplace("[\\w]+|[^\\w\\s]");
  int64_t rank = 0;
  // Ranks run from 0 to 4, so with the 1000 reserved ids below, "hello" encodes to 1000 and
  // "assistant" to 1004.
  for (const char* word : {"hello", "world", "test", "user", "assistant"}) mergeableRanks[word] = rank++;
  numSpecialTokens = 1000;
}

std::vector<std::string> TekkenTokenizer::splitByPattern(const std::string& text) const {
  std::vector<std::string> chunks;
  if (compiledRegex) {
    // Text between matches is not kept, so the pattern decides which characters reach the encoder.
    for (const auto& [begin, end] : compiledRegex->findAll(text)) chunks.push_back(text.substr(begin, end - begin));
    return chunks;
  }
  std::string current;
  for (size_t at = 0; at < text.size();) {
    // Steps by whole characters, so multi-byte white space is recognised and no character is cut
    // in two.
    const size_t length = platform::tokenizers::characterLength(text, at);
    if (platform::tokenizers::isWhiteSpace(platform::tokenizers::characterAt(text, at))) {
      // White space only separates here and is dropped: "a  b" gives "a" and "b", with no empty
      // chunk between them.
      if (!current.empty()) chunks.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text, at, length);
    }
    at += length;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

// Starts from single bytes and keeps joining neighbours whose combined bytes have a rank. With
// "ab" ranked 5, "bc" ranked 3 and "abc" unranked, the chunk "abc" first joins "bc"; then nothing
// matches, and the ranks of "a" and "bc" are returned.
std::vector<int64_t> TekkenTokenizer::encodeBPEChunk(const std::string& chunk) const {
  if (chunk.empty()) return {};
  // A chunk that is itself a token needs no merging.
  if (auto whole = mergeableRanks.find(chunk); whole != mergeableRanks.end()) return {whole->second};
  // One byte has no neighbour to merge with, and the lookup above found no rank for it.
  if (chunk.size() == 1) return {0};
  std::vector<std::string> parts;
  parts.reserve(chunk.size());
  for (char byte : chunk) parts.emplace_back(1, byte);
  while (parts.size() >= 2) {
    // The lowest-ranked adjacent pair merges first; of equal ranks the leftmost.
    size_t best = parts.size();
    int64_t bestRank = 0;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto found = mergeableRanks.find(parts[i] + parts[i + 1]);
      if (found == mergeableRanks.end()) continue;
      if (best == parts.size() || found->second < bestRank) {
        best = i;
        bestRank = found->second;
      }
    }
    if (best == parts.size()) break;
    parts[best] += parts[best + 1];
    // Each round removes one part, so the loop ends after at most chunk.size() - 1 merges.
    parts.erase(parts.begin() + long(best) + 1);
  }
  std::vector<int64_t> ranks;
  for (const auto& part : parts) {
    // Parts without a rank add nothing; if none has one, a single 0 is returned, so a non-empty
    // chunk yields at least one rank.
    if (auto found = mergeableRanks.find(part); found != mergeableRanks.end()) ranks.push_back(found->second);
  }
  if (ranks.empty()) ranks.push_back(0);
  return ranks;
}

std::vector<int32_t> TekkenTokenizer::encode(const std::string& text, bool addSpecialTokens) const {
  // Empty text gives no ids at all, not even the start and end tokens.
  if (text.empty()) return {};
  std::vector<int32_t> ids;
  if (hfTokenizer) {
    ids = hfTokenizer->encode(text, addSpecialTokens);
    if (addSpecialTokens) {
      // The library may have added these tokens already, so each is inserted only if missing.
      // After this line ids is not empty, which the back() call below needs.
      if (ids.empty() || ids.front() != bosTokenId) ids.insert(ids.begin(), bosTokenId);
      if (ids.back() != eosTokenId) ids.push_back(eosTokenId);
    }
    return ids;
  }
  if (addSpecialTokens) ids.push_back(bosTokenId);
  for (const auto& chunk : splitByPattern(text)) {
    // Ids below numSpecialTokens are left to special tokens: with 1000 reserved, rank 4 becomes id
    // 1004.
    for (int64_t rank : encodeBPEChunk(chunk)) ids.push_back(toId(rank + numSpecialTokens));
  }
  if (addSpecialTokens) ids.push_back(eosTokenId);
  return ids;
}

std::string TekkenTokenizer::decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const {
  if (hfTokenizer) return hfTokenizer->decode(ids, false);
  std::string bytes;
  for (int32_t id : ids) {
    // Undoes the shift made by encode; an id found in neither map adds no text.
    if (id >= numSpecialTokens) {
      if (auto found = rankToBytes.find(id - numSpecialTokens); found != rankToBytes.end()) bytes += found->second;
    } else if (!skipSpecialTokens) {
      if (auto found = reverseSpecialTokensMap.find(id); found != reverseSpecialTokensMap.end()) bytes += found->second;
    }
  }
  // Repair waits until all bytes are joined, because one character can span several tokens and
  // would be damaged if each token were repaired alone.
  return platform::tokenizers::repairedUtf8(bytes);
}

std::vector<std::string> TekkenTokenizer::batchDecode(const std::vector<std::vector<int32_t>>& ids,
                                                      bool skipSpecialTokens) const {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& list : ids) texts.push_back(decode(list, skipSpecialTokens));
  return texts;
}

std::map<std::string, tensor::Array> TekkenTokenizer::operator()(const std::string& text, bool padding) const {
  const auto ids = encode(text, false);
  const tensor::Shape shape{1, int64_t(ids.size())};
  std::map<std::string, tensor::Array> out{{"input_ids", tensor::Array::fromVector(ids, shape, tensor::int32)}};
  // The batch holds one unpadded sequence, so the mask is all ones.
  if (padding) out["attention_mask"] = tensor::ones(shape, tensor::int32);
  return out;
}

// None means the caller must build the manual layout, either because no library tokenizer is
// loaded or because its template threw.
std::optional<std::vector<int32_t>> TekkenTokenizer::libraryChatIds(const std::vector<ChatMessage>& messages,
                                                                    bool addGenerationPrompt) const {
  if (!hfTokenizer) return std::nullopt;
  try {
    return hfTokenizer->applyChatTemplate(messages, addGenerationPrompt);
  } catch (const std::exception& e) {
    FluxDebug::log(std::string("HF chat template failed: ") + e.what() + ", using manual format");
    return std::nullopt;
  }
}

std::string TekkenTokenizer::applyChatTemplate(const std::vector<ChatMessage>& messages,
                                               bool addGenerationPrompt) const {
  if (auto ids = libraryChatIds(messages, addGenerationPrompt)) return hfTokenizer->decode(*ids, false);
  // One user message "Hi" gives "<s>[INST]Hi[/INST]"; an assistant message ends with "</s>"
  // instead of being wrapped.
  std::string text = "<s>";
  for (const auto& message : messages) {
    const auto role = message.find("role"), content = message.find("content");
    // Messages lacking a role or content are skipped, as are those whose role matches no branch
    // below.
    if (role == message.end() || content == message.end()) continue;
    if (role->second == "system") {
      text += "[SYSTEM_PROMPT]" + content->second + "[/SYSTEM_PROMPT]";
    } else if (role->second == "user") {
      text += "[INST]" + content->second + "[/INST]";
    } else if (role->second == "assistant") {
      text += content->second + "</s>";
    }
  }
  return text;
}

std::vector<int32_t> TekkenTokenizer::encodeChatMessages(const std::vector<ChatMessage>& messages,
                                                         bool addGenerationPrompt) const {
  if (auto ids = libraryChatIds(messages, addGenerationPrompt)) return *ids;
  // Markers are added as ids rather than by encoding the text of applyChatTemplate, because the
  // Tekken path of encode looks up no special tokens and would split "[INST]" like ordinary text.
  std::vector<int32_t> ids{bosTokenId};
  auto append = [&](const std::string& content) {
    // Encoded without special tokens, so each message does not bring its own start and end ids.
    const auto part = encode(content, false);
    ids.insert(ids.end(), part.begin(), part.end());
  };
  for (const auto& message : messages) {
    const auto role = message.find("role"), content = message.find("content");
    if (role == message.end() || content == message.end()) continue;
    // Keep these branches in step with applyChatTemplate, which writes the same layout as text.
    if (role->second == "system") {
      ids.push_back(systemPromptTokenId);
      append(content->second);
      ids.push_back(endSystemPromptTokenId);
    } else if (role->second == "user") {
      ids.push_back(instTokenId);
      append(content->second);
      ids.push_back(endInstTokenId);
    } else if (role->second == "assistant") {
      append(content->second);
      ids.push_back(eosTokenId);
    }
  }
  return ids;
}

// Returns ranks, not ids: numSpecialTokens is not added. With a library tokenizer the map is
// empty.
std::map<std::string, int64_t> TekkenTokenizer::vocab() const {
  std::map<std::string, int64_t> out;
  if (hfTokenizer) return out;
  for (const auto& [bytes, rank] : mergeableRanks) {
    // Tokens that hold only part of a character cannot be shown as text, so the result can be
    // smaller than the vocabulary.
    if (isValidUtf8(bytes)) out[bytes] = rank;
  }
  return out;
}

int64_t TekkenTokenizer::vocabSize() const {
  if (hfTokenizer) return 131072;
  // Counts the reserved special ids too; the built-in vocabulary gives 5 + 1000 = 1005.
  return int64_t(mergeableRanks.size()) + numSpecialTokens;
}

}  // namespace fluxtext
