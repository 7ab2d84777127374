// Keys a reader does not take: which they are, the key each most likely stands for, and that a
// process names each once.
#include "Platform/Json/UnknownKeys.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using platform::UnknownKeys;

const UnknownKeys::Known kImage = {"family", "models_dir", "transformer_quant", "text_quant", "vae", "steps", "seed"};

TEST(UnknownKeys, TheNearestKeyIsTheSlipOfTheKeyboard) {
  struct Case {
    const char* key;
    const char* nearest;  // null: none near enough
  };
  const Case cases[] = {
      {"transformer_qaunt", "transformer_quant"},  // two neighbours swapped
      {"stesp", "steps"},
      {"model_dir", "models_dir"},  // a letter left out
      {"Steps", "steps"},           // one letter's case
      {"vea", "vae"},
      {"text_quants", "text_quant"},
      {"sed", "seed"},
      {"colour", nullptr},  // nothing like it
      {"ste", nullptr},     // two edits from a key of three letters is no slip
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto found = UnknownKeys::nearest(c.key, kImage);
    if (c.nearest)
      EXPECT_EQ(found.value_or("(none)"), c.nearest);
    else
      EXPECT_FALSE(found) << *found;
  }
  EXPECT_EQ(UnknownKeys::nearest("sst", {"stt", "tts"}).value_or("(none)"), "stt");
  // A huge key costs no more than its length: the lengths alone rule every key out.
  EXPECT_FALSE(UnknownKeys::nearest(std::string(1 << 20, 's'), kImage));
}

TEST(UnknownKeys, TheLineNamesTheKeyAndTheFix) {
  EXPECT_EQ(UnknownKeys::describe("stesp", "a request", kImage),
            "unknown key \"stesp\" in a request, ignored: did you mean \"steps\"?");
  EXPECT_EQ(UnknownKeys::describe("colour", "the configuration", {"stt", "tts"}),
            "unknown key \"colour\" in the configuration, ignored: it takes stt or tts");
  EXPECT_EQ(UnknownKeys::describe("x", "a join part", {"path", "pause", "gap"}),
            "unknown key \"x\" in a join part, ignored: it takes path, pause or gap");
  // Quotes and line breaks in a key stay inside the line; a long key is cut.
  EXPECT_EQ(UnknownKeys::describe("a\"b\nc", "a request", {"op"}),
            "unknown key \"a\\\"b\\nc\" in a request, ignored: it takes op");
  const std::string line = UnknownKeys::describe(std::string(100, 'k'), "a request", {"op"});
  EXPECT_NE(line.find("\"" + std::string(64, 'k') + "\"\u2026 in a request"), std::string::npos) << line;
}

TEST(UnknownKeys, EachKeyIsNamedOncePerPlace) {
  const nlohmann::json object = {{"steps", 2}, {"stesp", 3}, {"colour", "red"}};
  EXPECT_EQ(UnknownKeys::of(object, kImage), (std::vector<std::string>{"colour", "stesp"}));
  EXPECT_TRUE(UnknownKeys::of(nlohmann::json::array({"stesp"}), kImage).empty());

  std::vector<std::string> first, again, elsewhere;
  UnknownKeys::firstMentions(object, "a once-test request", kImage, &first);
  UnknownKeys::firstMentions(object, "a once-test request", kImage, &again);
  UnknownKeys::firstMentions(object, "a once-test configuration", kImage, &elsewhere);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(elsewhere.size(), 2u);
  // Without a place for the lines nothing is taken as named.
  UnknownKeys::firstMentions({{"other"}}, "a once-test request", kImage, nullptr);
  std::vector<std::string> later;
  UnknownKeys::firstMentions({{"other", 1}}, "a once-test request", kImage, &later);
  EXPECT_EQ(later.size(), 1u);
}

}  // namespace
