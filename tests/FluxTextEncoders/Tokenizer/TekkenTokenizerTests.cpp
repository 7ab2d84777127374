/*
 * Checks the Tekken tokenizer on tiny vocabularies written to a temporary tekken.json, with the
 * expected ids worked out by hand. In these files ids below 10 belong to special tokens, so an
 * ordinary token has the id 10 plus its position in the list, which is also its merge rank. The
 * tests go from merging and framing through decoding, file rules, id overrides and chat layout to
 * the built-in vocabulary and the errors for unusable folders.
 */
#include <gtest/gtest.h>

#include "FluxTextEncoders/Tokenizer/TekkenTokenizer.h"
#include "FluxTextEncoders/Tokenizer/TekkenTokenizerError.h"
#include "tests/FluxTextEncoders/TestFiles.h"
#include "tests/Support/ByteLevelTokenizer.h"
#include "tests/Support/TekkenFolder.h"
#include "tests/Support/ThrownError.h"

namespace fluxtext {
namespace {

using Ids = std::vector<int32_t>;

// Wipes and rewrites the folder on each call, so a name can be used again in a loop without
// leftovers from the previous case.
TekkenTokenizer tekken(const std::string& name, const tiny::TekkenSpec& spec) {
  const auto folder = testfiles::freshTempDir("tekken-" + name);
  tiny::writeJson(folder / "tekken.json", tiny::tekkenJson(spec));
  return TekkenTokenizer(folder.string());
}

TEST(TekkenTokenizerTest, MergesLowestRankFirstAndLeftmostOnTies) {
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::string text;
    Ids ids;
  };
  // With "a" as 10 and "aa" as 11, "aaa" has two equal pairs; the left one is merged, which gives
  // 11, 10. In "abc" the pair "bc" has rank 3 and "ab" rank 4, so "bc" is merged first and "a" is
  // left alone: 10, 13. In "ab b" the space starts a new chunk, so "b" and " b" stay separate
  // tokens.
  const Case cases[] = {
      {"left pair first", {"a", "aa"}, "aaa", {11, 10}},
      {"lowest rank first", {"a", "b", "c", "bc", "ab"}, "abc", {10, 13}},
      {"unranked byte dropped", {"x"}, "xy", {10}},
      {"nothing ranked", {"x"}, "q", {10}},
      {"whole chunk at once", {"a", "b", "ab", "aab"}, "aab", {13}},
      {"chunks apart", {"a", "b", " b"}, "ab b", {10, 11, 12}},
  };
  for (const auto& c : cases) {
    tiny::TekkenSpec spec;
    spec.tokens = c.tokens;
    EXPECT_EQ(tekken("merge", spec).encode(c.text, false), c.ids) << c.name;
  }
}

TEST(TekkenTokenizerTest, SpecialIdsFrameTheTextAndTypedMarkersStayText) {
  tiny::TekkenSpec spec;
  spec.tokens = {"[", "I", "N", "S", "T", "]", "h", "i"};
  const auto t = tekken("specials", spec);
  EXPECT_EQ(t.bosToken(), 1);
  EXPECT_EQ(t.eosToken(), 2);
  EXPECT_EQ(t.instToken(), 3);
  EXPECT_EQ(t.endInstToken(), 4);
  EXPECT_EQ(t.padToken(), 11);           // not in the table: the default
  EXPECT_EQ(t.systemPromptToken(), 17);  // likewise
  // Empty text gives no ids at all, not even the begin and end ids that were asked for.
  EXPECT_EQ(t.encode("", true), Ids{});
  EXPECT_EQ(t.encode("hi", true), (Ids{1, 16, 17, 2}));
  // Markers typed by a user are encoded byte by byte as 10 to 15 and do not become the control id
  // 3. Otherwise text could open an instruction block.
  EXPECT_EQ(t.encode("[INST]", false), (Ids{10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(t.vocabSize(), 18);

  EXPECT_EQ(t.decode({1, 16, 17, 2}, false), "<s>hi</s>");
  EXPECT_EQ(t.decode({1, 16, 17, 2}, true), "hi");
  EXPECT_EQ(t.decode({7, 99, -3, 16}, false), "h");  // ids without bytes or text add nothing
  EXPECT_EQ(t.batchDecode({{16}, {17}}), (std::vector<std::string>{"h", "i"}));
  // The call operator leaves out the begin and end ids, unlike encode with the same arguments. The
  // mask holds a 1 for each id.
  const auto tensors = t("hi", true);
  EXPECT_EQ(tensors.at("input_ids").toVector<int32_t>(), (Ids{16, 17}));
  EXPECT_EQ(tensors.at("attention_mask").toVector<int32_t>(), (Ids{1, 1}));
}

TEST(TekkenTokenizerTest, BytesOfACharacterSpreadOverTokensDecodeWhole) {
  tiny::TekkenSpec spec;
  spec.tokens = {"\xC3", "\xA9", "e"};  // the two bytes of "é" as separate tokens
  const auto t = tekken("utf8", spec);
  // The first byte alone is not valid UTF-8 and decodes to the replacement character U+FFFD. Bytes
  // of neighbouring tokens therefore have to be joined before they are turned into text.
  EXPECT_EQ(t.decode({10}), "\xEF\xBF\xBD");
  // The literal is split because "e" is a hex digit and would be read as part of the escape before
  // it.
  EXPECT_EQ(t.decode({10, 11, 12}),
            "\xC3\xA9"
            "e");
  EXPECT_EQ(t.vocab().count("e"), 1u);
  EXPECT_EQ(t.vocab().count("\xC3"), 0u);  // not valid UTF-8 alone
}

TEST(TekkenTokenizerTest, FileRules) {
  {
    // Only default_vocab_size − default_num_special_tokens tokens are read.
    tiny::TekkenSpec spec;
    spec.tokens = {"a", "b", "ab"};
    // 12 minus the 10 special ids leaves room for two tokens, so "ab" is never read and the text
    // stays 10, 11.
    spec.vocabSize = 12;
    const auto t = tekken("cut", spec);
    EXPECT_EQ(t.encode("ab", false), (Ids{10, 11}));
    EXPECT_EQ(t.vocabSize(), 12);
  }
  {
    // A pattern that does not compile splits at white space.
    tiny::TekkenSpec spec;
    spec.tokens = {"a", "b", "ab", " "};
    spec.pattern = "(unclosed";
    // The white space is dropped by this split, so "ab" gives 12 and "a" gives 10, while the token
    // " " with id 13 is not used.
    EXPECT_EQ(tekken("bad-pattern", spec).encode(" ab  a ", false), (Ids{12, 10}));
  }
  {
    // A token whose bytes are not base64 is skipped.
    tiny::TekkenSpec spec;
    spec.tokens = {"a", "b"};
    auto j = tiny::tekkenJson(spec);
    // The padded form of "b" is "Yg==". The token is left out, so only "a" is encoded.
    j["vocab"][1]["token_bytes"] = "Yg";  // no padding
    const auto folder = testfiles::freshTempDir("tekken-base64");
    tiny::writeJson(folder / "tekken.json", j);
    EXPECT_EQ(TekkenTokenizer(folder.string()).encode("ab", false), (Ids{10}));
  }
}

TEST(TekkenTokenizerTest, GenerationConfigOverridesTheIds) {
  struct Case {
    nlohmann::json config;
    int32_t bos, eos, pad;
  };
  // Without an override the ids are 1, 2 and 11. A null counts like a missing entry, so pad stays
  // 11 in the second case. In the third the valid bos id 5 is lost along with the list.
  const Case cases[] = {
      {{{"bos_token_id", 5}, {"eos_token_id", 6}, {"pad_token_id", 7}}, 5, 6, 7},
      {{{"eos_token_id", 8}, {"pad_token_id", nullptr}}, 1, 8, 11},
      // A list where an id belongs makes the whole file count for nothing.
      {{{"bos_token_id", 5}, {"eos_token_id", {2, 9}}}, 1, 2, 11},
  };
  for (const auto& c : cases) {
    const auto folder = testfiles::freshTempDir("tekken-generation");
    tiny::TekkenSpec spec;
    spec.tokens = {"a"};
    tiny::writeJson(folder / "tekken.json", tiny::tekkenJson(spec));
    tiny::writeJson(folder / "generation_config.json", c.config);
    const TekkenTokenizer t(folder.string());
    EXPECT_EQ(t.bosToken(), c.bos) << c.config.dump();
    EXPECT_EQ(t.eosToken(), c.eos) << c.config.dump();
    EXPECT_EQ(t.padToken(), c.pad) << c.config.dump();
  }
}

TEST(TekkenTokenizerTest, ChatLayoutAsTextAndIds) {
  tiny::TekkenSpec spec;
  spec.tokens = {"S", "U", "A"};
  spec.specials = {"<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]"};
  const auto t = tekken("chat", spec);
  // Three of these messages add nothing: the role "User" with a capital letter, the unknown role
  // "tool", and the user message without content.
  const std::vector<ChatMessage> messages{{{"role", "system"}, {"content", "S"}},
                                          {{"role", "user"}, {"content", "U"}},
                                          {{"role", "User"}, {"content", "U"}},
                                          {{"role", "tool"}, {"content", "U"}},
                                          {{"role", "user"}},
                                          {{"role", "assistant"}, {"content", "A"}}};
  EXPECT_EQ(t.applyChatTemplate(messages), "<s>[SYSTEM_PROMPT]S[/SYSTEM_PROMPT][INST]U[/INST]A</s>");
  EXPECT_EQ(t.applyChatTemplate({}), "<s>");
  // The markers are 1 for the start, 5 and 6 around the system prompt, 3 and 4 around the user
  // text, and 2 after the assistant's answer. "S", "U" and "A" are 10, 11 and 12, because text
  // tokens still start at 10 with only seven special names.
  EXPECT_EQ(t.encodeChatMessages(messages), (Ids{1, 5, 10, 6, 3, 11, 4, 12, 2}));
  const std::vector<ChatMessage> open(messages.begin(), messages.begin() + 2);
  // Without an assistant message no end id is added. The flag makes no difference for this
  // conversation, as the next line shows.
  EXPECT_EQ(t.encodeChatMessages(open, true), (Ids{1, 5, 10, 6, 3, 11, 4}));
  EXPECT_EQ(t.encodeChatMessages(open, false), t.encodeChatMessages(open, true));
}

// The built-in vocabulary is used only when no folder is given. A folder that turns out to be
// empty is an error, as the next test shows.
TEST(TekkenTokenizerTest, BuiltInVocabularyWithoutAFolder) {
  const TekkenTokenizer t;
  EXPECT_EQ(t.encode("hello world", true), (Ids{1, 1000, 1001, 2}));
  EXPECT_EQ(t.encode("Hello!", false), (Ids{1000, 1000}));
  EXPECT_EQ(t.vocabSize(), 1005);
}

TEST(TekkenTokenizerTest, UnreadableFoldersFailInsteadOfFallingBack) {
  const auto onlyLibrary = testfiles::freshTempDir("tekken-library");
  testsupport::writeByteLevelTokenizer(onlyLibrary);
  const TekkenTokenizer library(onlyLibrary.string());
  EXPECT_TRUE(library.usesLibraryTokenizer());
  EXPECT_EQ(library.eosToken(), 151645);
  // The end id lies above this number, so vocabSize is not an upper bound for ids when the library
  // tokenizer is used.
  EXPECT_EQ(library.vocabSize(), 131072);
  EXPECT_EQ(library.decode(library.encode("hi", false)), "hi");

  const auto empty = testfiles::freshTempDir("tekken-empty");
  try {
    TekkenTokenizer t(empty.string());
    FAIL() << "a folder without tokenizer files gave a tokenizer";
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::noTokenizer);
    EXPECT_NE(std::string(e.what()).find(empty.string()), std::string::npos) << e.what();
  }

  // A broken tekken.json fails even beside a usable tokenizer.json.
  for (const std::string& broken : {std::string("{not json"), std::string(R"({"config":{}})")}) {
    // tokenizer.json stays in the folder, so these cases show that a tekken.json which is present
    // but broken is not passed over in favour of it.
    testfiles::writeFile(onlyLibrary / "tekken.json", broken);
    EXPECT_EQ(testsupport::thrownKind<FluxEncoderError>([&] { TekkenTokenizer{onlyLibrary.string()}; }),
              FluxEncoderError::Kind::invalidTekkenFile)
        << broken;
  }
  tiny::TekkenSpec spec;
  spec.tokens = {"a"};
  auto noControl = tiny::tekkenJson(spec);
  // Both files are valid JSON and fail on their content: one special token lacks a required field,
  // and a vocabulary size of 3 is smaller than the 10 special ids it has to include.
  noControl["special_tokens"][0].erase("is_control");
  auto shortSize = tiny::tekkenJson(spec);
  shortSize["config"]["default_vocab_size"] = 3;
  for (const auto& j : {noControl, shortSize}) {
    tiny::writeJson(onlyLibrary / "tekken.json", j);
    try {
      TekkenTokenizer t(onlyLibrary.string());
      ADD_FAILURE() << j.dump();
    } catch (const FluxEncoderError& e) {
      EXPECT_EQ(e.kind(), FluxEncoderError::Kind::invalidTekkenFile);
    }
  }
}

}  // namespace
}  // namespace fluxtext
