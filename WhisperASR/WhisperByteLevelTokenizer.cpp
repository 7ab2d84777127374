/*
 * Builds a token table from "tokenizer.json" once, in the constructor, and later turns lists of
 * ids into UTF-8 text with it. The constructor fills idToToken_ and specialIds_; decode only reads
 * them. A file that fails a check never yields a half-filled object, because the constructor
 * throws.
 */
#include "WhisperASR/WhisperByteLevelTokenizer.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "AudioCommon/AudioModelError.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Platform/Tokenizers/ByteLevel.h"

namespace whisper {

WhisperByteLevelTokenizer::WhisperByteLevelTokenizer(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "tokenizer.json";
  try {
    const auto contents = platform::files::InputFile::tryReadText(file);
    if (!contents) throw std::runtime_error("cannot read the file");
    // With exceptions switched off, bad JSON comes back as a discarded value, which the next check
    // reports.
    const nlohmann::json j = nlohmann::json::parse(*contents, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw std::runtime_error("not a JSON object");
    if (!j.contains("model") || !j["model"].is_object() || !j["model"].contains("vocab") ||
        !j["model"]["vocab"].is_object())
      throw std::runtime_error("key 'model.vocab' not found");
    for (const auto& [text, id] : j["model"]["vocab"].items()) {
      if (!id.is_number_integer()) throw std::runtime_error("a vocabulary id is not an integer");
      idToToken_[id.get<int64_t>()] = text;
    }
    if (j.contains("added_tokens") && !j["added_tokens"].is_null()) {
      if (!j["added_tokens"].is_array()) throw std::runtime_error("'added_tokens' is not a list");
      for (const auto& t : j["added_tokens"]) {
        if (!t.is_object() || !t.contains("id") || !t["id"].is_number_integer() || !t.contains("content") ||
            !t["content"].is_string())
          throw std::runtime_error("an added token lacks its id or content");
        const int64_t id = t["id"].get<int64_t>();
        // Added tokens are read after the vocabulary, so for an id found in both this content
        // replaces the vocabulary text.
        idToToken_[id] = t["content"].get<std::string>();
        if (t.contains("special") && !t["special"].is_null()) {
          if (!t["special"].is_boolean()) throw std::runtime_error("an added token's 'special' is not true/false");
          if (t["special"].get<bool>()) specialIds_.insert(id);
        }
      }
    }
  } catch (const std::exception& e) {
    throw audio::AudioModelError::weightLoadingFailed(file.string(), std::string(e.what()));
  }
}

std::string WhisperByteLevelTokenizer::decode(const std::vector<int64_t>& ids) const {
  // Bytes of all tokens are gathered before they are read as UTF-8, since one character can span
  // tokens: C3 from one and A9 from the next give "é", while decoding each alone would give two
  // replacement characters.
  std::string bytes;
  bytes.reserve(ids.size() * 4);
  for (int64_t id : ids) {
    if (specialIds_.count(id)) continue;
    auto found = idToToken_.find(id);
    // An id without a table entry adds nothing to the text.
    if (found == idToToken_.end()) continue;
    platform::tokenizers::ByteLevel::appendBytes(found->second, bytes);
  }
  // Invalid sequences become U+FFFD (the scalar reader replaces them).
  return platform::text::toUtf8(platform::text::scalars(bytes));
}

}  // namespace whisper
