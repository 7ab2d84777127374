// The bundle's configuration record and its vocabulary: ids, special and language tags, text and
// timed words.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "ParakeetASR/ParakeetConfig.h"
#include "ParakeetASR/ParakeetVocabulary.h"

namespace fs = std::filesystem;
using parakeet::ParakeetConfig;
using parakeet::ParakeetVocabulary;

namespace {

// The SentencePiece word-start marker, U+2581 in UTF-8: a piece beginning with it opens a new
// word, and decoding turns it into a space.
const std::string kMark = "\xE2\x96\x81";

// Numbers the pieces from 100, so that an id can't be mistaken for a position in the list: the
// first piece is id 100, the fifth 104.
ParakeetVocabulary words(const std::vector<std::string>& pieces) {
  std::map<int64_t, std::string> ids;
  for (size_t i = 0; i < pieces.size(); ++i) ids[static_cast<int64_t>(i) + 100] = pieces[i];
  return ParakeetVocabulary(ids);
}

}  // namespace

TEST(ParakeetConfig, ReadsAllFifteenKeysAndRefusesAMissingOne) {
  nlohmann::json j = ParakeetConfig::defaults().toJson();
  // An unknown key must be ignored, not refused.
  j["extra"] = 1;
  j["vocabSize"] = 1024;
  j["durationBins"] = nlohmann::json::array();
  const ParakeetConfig c = ParakeetConfig::fromJson(j);
  EXPECT_EQ(c.vocabSize, 1024);
  EXPECT_FLOAT_EQ(c.preEmphasis, 0.97f);
  EXPECT_EQ(c.largestDurationBin(), 1);  // an empty list counts as 1

  std::vector<std::string> keys;
  // Held in a named variable because items() refers to the object it is called on, and as
  // ordered_json because plain json would sort the keys.
  const nlohmann::ordered_json written = ParakeetConfig::defaults().toJson();
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 15u);
  EXPECT_EQ(keys.front(), "numMelBins");  // written in declared order
  EXPECT_EQ(keys.back(), "durationBins");

  nlohmann::json missing = ParakeetConfig::defaults().toJson();
  missing.erase("encoderLayers");
  EXPECT_THROW(ParakeetConfig::fromJson(missing), parakeet::ParakeetConfigError);
  nlohmann::json wrong = ParakeetConfig::defaults().toJson();
  // A number written as a string is refused, not converted.
  wrong["hopLength"] = "160";
  EXPECT_THROW(ParakeetConfig::fromJson(wrong), parakeet::ParakeetConfigError);
  EXPECT_EQ(ParakeetConfig::fromJson(ParakeetConfig::defaults().toJson()), ParakeetConfig::defaults());
  // The mel filter bank and the networks are built from these sizes: out of bounds, the error names the key.
  for (const auto& [key, value] : std::vector<std::pair<const char*, int64_t>>{
           {"numMelBins", 1000000000}, {"encoderLayers", 1000000000}, {"decoderHidden", 0}, {"nFFT", -4}}) {
    nlohmann::json sized = ParakeetConfig::defaults().toJson();
    sized[key] = value;
    try {
      ParakeetConfig::fromJson(sized);
      ADD_FAILURE() << key;
    } catch (const parakeet::ParakeetConfigError& e) {
      // The message must quote the key and give the refused value, for example "nFFT" is -4.
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + key + "\" is " + std::to_string(value)),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(ParakeetVocabulary, ReadsDecimalKeysAndFindsSpecialAndLanguageTags) {
  const fs::path file = fs::temp_directory_path() / ("vocab-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << R"({"12": "x", "x12": "y", "+13": "z", "": "e", "10": "<|en|>", "30": "<|en|>",
                             "31": "<|EN|>", "32": "<|e|>", "33": "<|engl|>", "34": "<|deu|>"})";
  const ParakeetVocabulary v = ParakeetVocabulary::load(file);
  // Ten keys go in and eight come out: "x12" and the empty key are not decimal numbers and are
  // dropped, while "+13" is read as 13.
  EXPECT_EQ(v.idToToken().size(), 8u);
  EXPECT_TRUE(v.hasPiece(12) && v.hasPiece(13) && !v.hasPiece(0));
  EXPECT_TRUE(v.specialTokenIds().count(10) && v.specialTokenIds().count(30) && v.specialTokenIds().count(31));
  // The codes en and deu pass, while EN, e and engl don't count as languages, though EN is still a
  // special token. Two ids carry en, and 30 is kept rather than 10.
  EXPECT_EQ(v.languageTagIds(), (std::map<std::string, int64_t>{{"en", 30}, {"deu", 34}}));

  // Opening the file again truncates it, and the unnamed stream closes at the end of the
  // statement, so load sees the whole new text.
  std::ofstream(file) << R"({"1": 5})";
  EXPECT_THROW(ParakeetVocabulary::load(file), std::runtime_error);
  std::ofstream(file) << "not json";
  EXPECT_THROW(ParakeetVocabulary::load(file), std::runtime_error);
  fs::remove(file);
  EXPECT_THROW(ParakeetVocabulary::load(file), std::runtime_error);
}

TEST(ParakeetVocabulary, DecodesTextAndTimedWords) {
  const ParakeetVocabulary v = words({kMark + "Hello", ",", kMark + "world", kMark, "s"});
  // Id 999 has no piece and is skipped, and the space of the first marker is dropped.
  EXPECT_EQ(v.decode({100, 101, 102, 999}), "Hello, world");

  // The flag decides whether punctuation moves the word's end: with true, "Hello," ends at 0.4
  // with its letters, with false at 0.48 with the comma.
  const auto timed = [&](bool flag) {
    return v.decodeTimedWords({100, 101}, {-0.1f, -0.3f}, std::vector<double>{0.0, 0.4}, std::vector<double>{0.4, 0.48},
                              flag);
  };
  ASSERT_EQ(timed(true).size(), 1u);
  EXPECT_EQ(timed(true)[0].value.word, "Hello,");
  EXPECT_DOUBLE_EQ(*timed(true)[0].value.endTime, 0.4);
  EXPECT_DOUBLE_EQ(*timed(false)[0].value.endTime, 0.48);
  // Confidence is the exponential of the mean log-probability: (-0.1 - 0.3) / 2 = -0.2, which
  // gives about 0.82.
  EXPECT_NEAR(timed(true)[0].value.confidence, std::exp(-0.2), 1e-6);

  // A bare marker passes its log-probability and start on to the next word.
  auto w = v.decodeTimedWords({102, 103, 104}, {-1.0f, -0.5f, -0.5f}, std::vector<double>{0, 1, 2},
                              std::vector<double>{1, 2, 3}, true);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].value.word, "s");
  EXPECT_EQ(w[1].tokenLogProbs.size(), 2u);
  EXPECT_DOUBLE_EQ(*w[1].value.startTime, 1.0);

  // Mismatched lengths: one word, no times; ends missing: no times at all.
  auto whole = v.decodeTimedWords({100, 101, 102}, {-1.0f, -1.0f}, std::nullopt, std::nullopt, true);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].value.word, "Hello, world");
  EXPECT_EQ(whole[0].value.confidence, 0.0f);
  auto untimed = v.decodeTimedWords({100, 102}, {-1.0f, -1.0f}, std::vector<double>{0, 1}, std::nullopt, true);
  EXPECT_FALSE(untimed[0].value.startTime || untimed[1].value.endTime);
  // With starts alone, the last argument closes the last word: 0.5 + 0.08 = 0.58.
  auto byFrame = v.decodeWords({100, 102}, {-1.0f, -1.0f}, std::vector<double>{0.0, 0.5}, 0.08);
  EXPECT_DOUBLE_EQ(*byFrame[1].endTime, 0.58);
}

TEST(ParakeetVocabulary, MasksEveryLanguageTagButTheAllowedOnes) {
  const ParakeetVocabulary v({{30, "<|en|>"}, {31, "<|de|>"}, {32, "<|fr|>"}, {33, "<|es|>"}});
  // The list is split at commas, trimmed and matched without regard to case, and empty entries are
  // skipped. That allows 30 and 31, so 32 and 33 are masked.
  EXPECT_EQ(v.maskedLanguageTokenIds(" EN ,, de\n"), (std::set<int64_t>{32, 33}));
  // A list that matches no tag masks nothing, rather than all four tags.
  EXPECT_TRUE(v.maskedLanguageTokenIds("xx").empty());
  EXPECT_TRUE(v.maskedLanguageTokenIds(std::nullopt).empty());
}
