// Small hand-written tokenizers, one per normalizer, pre-tokenizer, post-processor and decoder
// type, against the reference library's ids and texts for the same files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "Platform/Tokenizers/ByteLevel.h"
#include "Platform/Tokenizers/Tokenizer.h"
#include "tests/Platform/Tokenizers/TokenizerFolder.h"

using platform::tokenizers::Tokenizer;

namespace {

nlohmann::json readTestFile(const std::string& name) {
  std::ifstream file(std::filesystem::path(SV_SOURCE_DIR) / "tests/Platform/Tokenizers" / name);
  return nlohmann::json::parse(file);
}

std::shared_ptr<const Tokenizer> load(const TokenizerFolder& folder, const nlohmann::json& fixture) {
  folder.write("tokenizer.json", fixture["tokenizer"]);
  folder.write("tokenizer_config.json", fixture["config"]);
  return Tokenizer::fromFolder(folder.path(), true);
}

}  // namespace

TEST(TokenizerComponents, EveryFixtureMatchesTheReference) {
  const auto fixtures = readTestFile("fixture-tokenizers.json")["fixtures"];
  const auto expected = readTestFile("fixture-reference.json")["fixtures"];
  ASSERT_EQ(fixtures.size(), expected.size());
  for (size_t f = 0; f < fixtures.size(); ++f) {
    const std::string name = fixtures[f]["name"];
    SCOPED_TRACE(name);
    ASSERT_EQ(expected[f]["name"], name);
    TokenizerFolder folder;
    const auto tokenizer = load(folder, fixtures[f]);
    for (const auto& r : expected[f]["results"]) {
      const std::string text = r["text"];
      const auto ids = r["ids"].get<std::vector<int32_t>>();
      EXPECT_EQ(tokenizer->encode(text, true), ids) << text;
      EXPECT_EQ(tokenizer->encode(text, false), r["plain_ids"].get<std::vector<int32_t>>()) << text;
      EXPECT_EQ(tokenizer->decode(ids, false), r["decoded"].get<std::string>()) << text;
      EXPECT_EQ(tokenizer->decode(ids, true), r["decoded_skipping_special"].get<std::string>()) << text;
    }
  }
}

TEST(TokenizerComponents, SpecialTokenIdsComeFromTheConfiguration) {
  const auto fixtures = readTestFile("fixture-tokenizers.json")["fixtures"];
  struct Case {
    size_t fixture;
    std::optional<int32_t> bos, eos, pad;
  };
  // Plain texts and token objects; a name the vocabulary lacks, or none at all, gives no id.
  const Case cases[] = {
      {0, 1, 2, std::nullopt}, {3, std::nullopt, 115, 114}, {1, std::nullopt, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    TokenizerFolder folder;
    const auto tokenizer = load(folder, fixtures[c.fixture]);
    EXPECT_EQ(tokenizer->bosTokenId(), c.bos) << c.fixture;
    EXPECT_EQ(tokenizer->eosTokenId(), c.eos) << c.fixture;
    EXPECT_EQ(tokenizer->padTokenId(), c.pad) << c.fixture;
  }
}

TEST(TokenizerComponents, SpecialTokensMapFillsWhatTheConfigurationLeavesOut) {
  const auto fixture = readTestFile("fixture-tokenizers.json")["fixtures"][0];
  TokenizerFolder folder;
  folder.write("tokenizer.json", fixture["tokenizer"]);
  folder.write("tokenizer_config.json", nlohmann::json{{"eos_token", "</s>"}});
  folder.write("special_tokens_map.json",
               nlohmann::json{{"bos_token", {{"content", "<s>"}}}, {"eos_token", "<unk>"}, {"pad_token", "<unk>"}});
  const auto tokenizer = Tokenizer::fromFolder(folder.path(), true);
  EXPECT_EQ(tokenizer->bosTokenId(), 1);
  EXPECT_EQ(tokenizer->eosTokenId(), 2);
  EXPECT_EQ(tokenizer->padTokenId(), 0);
}

TEST(TokenizerComponents, ConfigurationFlagsFrameIdsWhenTheFileHasNoPostProcessor) {
  auto fixture = readTestFile("fixture-tokenizers.json")["fixtures"][0];
  fixture["tokenizer"]["post_processor"] = nullptr;
  fixture["config"]["add_bos_token"] = true;
  fixture["config"]["add_eos_token"] = false;
  TokenizerFolder folder;
  const auto tokenizer = load(folder, fixture);
  EXPECT_EQ(tokenizer->encode("hello", true), (std::vector<int32_t>{1, 40}));
  EXPECT_EQ(tokenizer->encode("hello", false), (std::vector<int32_t>{40}));
}

TEST(TokenizerComponents, TokenLookupsCoverAddedTokensAndTheVocabulary) {
  const auto fixture = readTestFile("fixture-tokenizers.json")["fixtures"][3];
  TokenizerFolder folder;
  const auto tokenizer = load(folder, fixture);
  EXPECT_EQ(tokenizer->tokenToId("<mask>"), 114);
  EXPECT_EQ(tokenizer->tokenToId("\xC4\xA0hello"), 103);  // "Ġhello" in the vocabulary
  EXPECT_EQ(tokenizer->idToToken(117), "hello world");
  EXPECT_EQ(tokenizer->idToToken(103), "\xC4\xA0hello");
  EXPECT_EQ(tokenizer->idToToken(118), std::nullopt);
  EXPECT_EQ(tokenizer->vocabSize(), 118u);
}

TEST(TokenizerComponents, BpeMergesLowestRankFirstAndLeftmostAmongEquals) {
  // Ranks: "a a" 0, "b c" 1, "a b" 2. "aaa" merges its left pair first; in "abc" the pair
  // "b c" outranks "a b".
  nlohmann::json model = {{"type", "BPE"},
                          {"vocab", {{"a", 0}, {"b", 1}, {"c", 2}, {"aa", 3}, {"bc", 4}, {"ab", 5}}},
                          {"merges", {"a a", "b c", "a b"}}};
  TokenizerFolder folder;
  folder.write("tokenizer.json", nlohmann::json{{"model", model}, {"added_tokens", nlohmann::json::array()}});
  folder.write("tokenizer_config.json", nlohmann::json::object());
  const auto tokenizer = Tokenizer::fromFolder(folder.path(), true);
  EXPECT_EQ(tokenizer->encode("aaa"), (std::vector<int32_t>{3, 0}));
  EXPECT_EQ(tokenizer->encode("abc"), (std::vector<int32_t>{0, 4}));
  EXPECT_EQ(tokenizer->encode("abab"), (std::vector<int32_t>{5, 5}));
  // A long word goes through the same merge order as a short one.
  const std::string longWord(301, 'a');
  std::vector<int32_t> expected(150, 3);
  expected.push_back(0);
  EXPECT_EQ(tokenizer->encode(longWord), expected);
  // Without a decoder the tokens are joined with spaces.
  EXPECT_EQ(tokenizer->decode({3, 0, 4}), "aa a bc");
}

// A vocabulary and merge list given directly: the byte characters as ids 0-255, merged tokens after.
TEST(TokenizerComponents, VocabularyTokenizersCutWordsByTheChosenSplit) {
  using platform::tokenizers::ByteLevel;
  using platform::tokenizers::WordSplit;
  const std::vector<std::pair<std::string, std::string>> merges = {{"a", "Ġ"}, {"a", "č"}, {"x", ","}};
  std::vector<std::pair<std::string, int64_t>> vocabulary;
  for (int b = 0; b < 256; ++b) vocabulary.emplace_back(ByteLevel::charsOf(static_cast<unsigned char>(b)), b);
  for (const auto& [left, right] : merges)
    vocabulary.emplace_back(left + right, int64_t(vocabulary.size()));
  const auto blanks = Tokenizer::fromVocabulary(vocabulary, merges, WordSplit::beforeBlanks);
  const auto pattern = Tokenizer::fromVocabulary(vocabulary, merges, WordSplit::bytePattern);
  struct Case {
    const char* text;
    std::vector<int32_t> beforeBlanks, bytePattern;
  };
  // A merge across a cut never applies: 256 "aĠ" only where the space is no cut of its own (a
  // combining mark follows), 257 "ač" only where CR LF is one character, 258 "x," only without the
  // pattern's cut before punctuation.
  const Case cases[] = {
      {"a b", {97, 32, 98}, {97, 32, 98}},
      {"a \xCC\x81", {256, 204, 129}, {97, 32, 204, 129}},
      {"a\r\nb", {257, 10, 98}, {97, 13, 10, 98}},
      {"x, y!", {258, 32, 121, 33}, {120, 44, 32, 121, 33}},
      {"\tx  y", {9, 120, 32, 32, 121}, {9, 120, 32, 32, 121}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blanks->encode(c.text, false), c.beforeBlanks) << c.text;
    EXPECT_EQ(pattern->encode(c.text, false), c.bytePattern) << c.text;
    EXPECT_EQ(blanks->decode(c.beforeBlanks), c.text);
  }
  EXPECT_THROW(Tokenizer::fromVocabulary({{"a", 0}}, {{"a", "b"}}), platform::tokenizers::TokenizerError);
}
