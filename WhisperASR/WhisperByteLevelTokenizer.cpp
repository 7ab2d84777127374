#include "WhisperASR/WhisperByteLevelTokenizer.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "AudioCommon/AudioModelError.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Text/UnicodeScalars.h"

namespace whisper {
namespace {

std::map<uint32_t, uint8_t> makeByteDecoder() {
  std::map<uint32_t, uint8_t> decoder;
  uint32_t next = 256;
  for (uint32_t b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    decoder[printable ? b : next++] = static_cast<uint8_t>(b);
  }
  return decoder;
}

void appendUtf8(std::string& out, char32_t c) { out += platform::text::toUtf8(std::u32string(1, c)); }

}  // namespace

WhisperByteLevelTokenizer::WhisperByteLevelTokenizer(const std::filesystem::path& folder)
    : byteDecoder_(makeByteDecoder()) {
  const std::filesystem::path file = folder / "tokenizer.json";
  try {
    const auto contents = platform::files::InputFile::tryReadText(file);
    if (!contents) throw std::runtime_error("cannot read the file");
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
  std::string bytes;
  bytes.reserve(ids.size() * 4);
  for (int64_t id : ids) {
    if (specialIds_.count(id)) continue;
    auto found = idToToken_.find(id);
    if (found == idToToken_.end()) continue;
    for (char32_t c : platform::text::scalars(found->second)) {
      auto b = byteDecoder_.find(static_cast<uint32_t>(c));
      if (b != byteDecoder_.end())
        bytes.push_back(static_cast<char>(b->second));
      else
        appendUtf8(bytes, c);
    }
  }
  // Invalid sequences become U+FFFD (the scalar reader replaces them).
  return platform::text::toUtf8(platform::text::scalars(bytes));
}

}  // namespace whisper
