/*
 * Writes the two JSON files of a small byte-level BPE tokenizer folder. writeTinyTokenizer asks
 * byteSymbol for the vocabulary key of each byte, adds the chat markers as added tokens, and saves
 * the result as tokenizer.json with a matching tokenizer_config.json.
 */
#pragma once
// A byte-level tokenizer folder with the Qwen chat markers at their real ids, so a tiny model's
// vocabulary can cover them: every byte is one id (0..255), no merges.
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace fluxtext::tiny {

// Returns the UTF-8 text of the symbol for byte b, which must be in 0..255 because it indexes the
// table directly. The table is built once, on the first call.
inline std::string byteSymbol(int b) {
  // The byte-level alphabet: printable bytes stand for themselves, the rest map above U+0100.
  static const auto table = [] {
    std::vector<int> cps(256, -1);
    // Unprintable bytes take code points from 256 in byte order. The space, byte 32, comes after
    // 32 others and so gets 288 (U+0120).
    int next = 256;
    for (int i = 0; i < 256; ++i) {
      const bool printable = (i >= 33 && i <= 126) || (i >= 161 && i <= 172) || (i >= 174);
      cps[i] = printable ? i : next++;
    }
    return cps;
  }();
  const int cp = table[b];
  std::string out;
  if (cp < 0x80) {
    out += char(cp);
  } else {
    // Two bytes are enough, since 68 remapped bytes end at code point 323, below 0x800. For 288
    // this gives 0xC4 0xA0.
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  }
  return out;
}

inline void writeTinyTokenizer(const std::filesystem::path& folder) {
  nlohmann::json vocab = nlohmann::json::object();
  for (int b = 0; b < 256; ++b) vocab[byteSymbol(b)] = b;
  nlohmann::json added = nlohmann::json::array();
  const std::pair<int, const char*> markers[] = {{151643, "<|endoftext|>"},
                                                 {151644, "<|im_start|>"},
                                                 {151645, "<|im_end|>"},
                                                 {151667, "<think>"},
                                                 {151668, "</think>"}};
  // The first three markers are flagged special; the two think markers, from 151667 on, are
  // ordinary added tokens.
  for (const auto& [id, text] : markers) {
    added.push_back({{"id", id},
                     {"content", text},
                     {"special", id < 151667},
                     {"normalized", false},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false}});
  }
  const nlohmann::json tokenizer = {
      {"added_tokens", added},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
      {"post_processor", nullptr},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "tokenizer.json") << tokenizer.dump();
  std::ofstream(folder / "tokenizer_config.json")
      << nlohmann::json{{"eos_token", "<|im_end|>"}, {"pad_token", "<|endoftext|>"}}.dump();
}

}  // namespace fluxtext::tiny
