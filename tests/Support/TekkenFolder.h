/*
 * Turns a small token specification into Tekken-style JSON and saves it. Token bytes pass through
 * the base64 encoder first, then the builder assembles the configuration, vocabulary and special
 * tokens, and the writer stores any JSON value at a path.
 */
#pragma once
// Small "tekken.json" folders: regular tokens by rank, a special-token table and a pre-split
// pattern.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fluxtext::tiny {

inline std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The unsigned casts keep bytes from 0x80 up from sign-extending into the neighbouring bits.
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s : {18, 12, 6, 0}) out += alphabet[(v >> s) & 63];
  }
  // One byte left gives two characters and two pads ("M" becomes "TQ=="), two give three and one
  // ("Ma" becomes "TWE="). Empty input matches neither case and yields an empty string.
  if (i + 1 == bytes.size()) {
    const unsigned v = (unsigned char)bytes[i] << 16;
    out += std::string{alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += std::string{alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

struct TekkenSpec {
  std::vector<std::string> tokens;  // rank = position
  std::vector<std::string> specials = {"<unk>", "<s>", "</s>", "[INST]", "[/INST]"};
  // Slots reserved for special tokens, independent of how many are listed: the defaults name 5 of
  // 10.
  int numSpecial = 10;
  // Splits "hello world" into "hello" and " world"; a longer run of spaces becomes its own piece.
  std::string pattern = R"( ?[^\s]+|\s+)";
  int vocabSize = -1;  // default: every token fits
};

inline nlohmann::json tekkenJson(const TekkenSpec& s) {
  nlohmann::json vocab = nlohmann::json::array();
  for (size_t r = 0; r < s.tokens.size(); ++r)
    vocab.push_back({{"rank", r}, {"token_bytes", base64(s.tokens[r])}, {"token_str", nullptr}});
  nlohmann::json specials = nlohmann::json::array();
  for (size_t r = 0; r < s.specials.size(); ++r)
    specials.push_back({{"rank", r}, {"token_str", s.specials[r]}, {"is_control", true}});
  // Any negative vocabSize selects the computed size, so 300 tokens with 10 slots give 310; zero
  // is kept as given.
  const int size = s.vocabSize >= 0 ? s.vocabSize : int(s.tokens.size()) + s.numSpecial;
  return {{"config",
           {{"pattern", s.pattern},
            {"num_vocab_tokens", s.tokens.size()},
            {"default_vocab_size", size},
            {"default_num_special_tokens", s.numSpecial},
            {"version", "v7"}}},
          {"vocab", vocab},
          {"special_tokens", specials}};
}

inline void writeJson(const std::filesystem::path& path, const nlohmann::json& j) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << j.dump();
}

}  // namespace fluxtext::tiny
