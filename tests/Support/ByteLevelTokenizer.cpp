/*
 * Builds a byte-level BPE tokenizer description in memory and writes it with its configuration
 * into a folder. The vocabulary comes from the platform's own byte-to-character mapping, so both
 * sides agree on how a byte is spelled. The marker list is a shared constant that also serves as
 * the writer's default.
 */
#include "tests/Support/ByteLevelTokenizer.h"

#include <fstream>

#include "Platform/Tokenizers/ByteLevel.h"

namespace testsupport {

const std::vector<TokenizerMarker>& qwenChatMarkers() {
  static const std::vector<TokenizerMarker> markers = {{151643, "<|endoftext|>", true},
                                                       {151644, "<|im_start|>", true},
                                                       {151645, "<|im_end|>", true},
                                                       {151667, "<think>", false},
                                                       {151668, "</think>", false}};
  return markers;
}

void writeByteLevelTokenizer(const std::filesystem::path& folder, const std::vector<TokenizerMarker>& markers,
                             const nlohmann::json& config) {
  nlohmann::json vocab = nlohmann::json::object();
  // JSON keys must be text, so each byte is stored under its printable spelling with the byte
  // value as id. With no merges, "hi" stays as ids 104 and 105. Marker ids need to lie above 255
  // to avoid these.
  for (int b = 0; b < 256; ++b) vocab[platform::tokenizers::ByteLevel::charsOf(static_cast<unsigned char>(b))] = b;
  nlohmann::json added = nlohmann::json::array();
  for (const TokenizerMarker& m : markers) {
    added.push_back({{"id", m.id},
                     {"content", m.text},
                     {"special", m.special},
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
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // function returns.
  std::ofstream(folder / "tokenizer.json") << tokenizer.dump();
  std::ofstream(folder / "tokenizer_config.json") << config.dump();
}

}  // namespace testsupport
