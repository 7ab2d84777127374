// The SentencePiece model reader on hand-made wire-format bytes.
#include <gtest/gtest.h>

#include "AudioCommon/SentencePieceModel.h"
#include "tests/Support/ThrownError.h"

using audio::AudioModelError;
using audio::SentencePieceModel;

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace

TEST(SentencePieceModel, ReadsPiecesAndSkipsOtherFields) {
  // Piece "a"; an empty piece; "b" with score 1.5 and kind 6; a trainer field at the top level.
  const auto m =
      SentencePieceModel::fromData(bytes({0x0a, 0x03, 0x0a, 0x01, 'a',  0x0a, 0x00, 0x12, 0x02, 0x08, 0x01, 0x0a,
                                          0x0a, 0x0a, 0x01, 'b',  0x15, 0x00, 0x00, 0xc0, 0x3f, 0x18, 0x06}));
  ASSERT_EQ(m.count(), 3);
  EXPECT_EQ(m.pieces()[0], (SentencePieceModel::Piece{"a", 0.0f, 1}));
  EXPECT_EQ(m.pieces()[1], (SentencePieceModel::Piece{"", 0.0f, 1}));
  EXPECT_EQ(m.pieces()[2], (SentencePieceModel::Piece{"b", 1.5f, 6}));
  EXPECT_EQ(m.pieces()[2].pieceType(), SentencePieceModel::PieceType::byte);
  EXPECT_TRUE(m.pieces()[2].isControlOrUnknown());
  EXPECT_FALSE(m[-1]);
  EXPECT_FALSE(m[3]);
  EXPECT_EQ(m[0]->text, "a");
}

TEST(SentencePieceModel, PieceKindsAndInvalidText) {
  struct Case {
    int kind;
    std::optional<SentencePieceModel::PieceType> type;
    bool controlOrUnknown;
  } cases[] = {{0, std::nullopt, false},
               {4, SentencePieceModel::PieceType::userDefined, false},
               {2, SentencePieceModel::PieceType::unknown, true},
               {5, SentencePieceModel::PieceType::unused, true}};
  for (const auto& c : cases) {
    const auto m = SentencePieceModel::fromData(bytes({0x0a, 0x02, 0x18, c.kind}));
    EXPECT_EQ(m.pieces()[0].pieceType(), c.type) << c.kind;
    EXPECT_EQ(m.pieces()[0].isControlOrUnknown(), c.controlOrUnknown) << c.kind;
  }
  EXPECT_EQ(SentencePieceModel::fromData(bytes({0x0a, 0x03, 0x0a, 0x01, 0xff})).pieces()[0].text, "");
}

TEST(SentencePieceModel, GroupsStopReadingAndNothingReadIsAnError) {
  // Two pieces then a group key at the top level: two pieces.
  EXPECT_EQ(SentencePieceModel::fromData(bytes({0x0a, 0x00, 0x0a, 0x00, 0x0b, 0x0a, 0x00})).count(), 2);
  // A group key inside the second record keeps its earlier text; reading goes on with the third.
  const auto m = SentencePieceModel::fromData(
      bytes({0x0a, 0x00, 0x0a, 0x05, 0x0a, 0x01, 'x', 0x0b, 0x00, 0x0a, 0x03, 0x0a, 0x01, 'y'}));
  ASSERT_EQ(m.count(), 3);
  EXPECT_EQ(m.pieces()[1].text, "x");
  EXPECT_EQ(m.pieces()[2].text, "y");

  for (const std::string& data : {std::string(), bytes({0x12, 0x00}), bytes({0x0b})}) {
    try {
      SentencePieceModel::fromData(data);
      FAIL();
    } catch (const AudioModelError& e) {
      EXPECT_EQ(e.kind(), AudioModelError::Case::emptySentencePieceModel);
      EXPECT_STREQ(e.what(), "SentencePiece model contained no pieces");
    }
  }
  // Lengths past the end are refused instead of read.
  EXPECT_EQ(testsupport::thrownKind<AudioModelError>([&] {
              SentencePieceModel::fromData(bytes({0x0a, 0x7f, 0x0a}));
            }),
            AudioModelError::Case::malformedSentencePieceModel);
  EXPECT_EQ(testsupport::thrownKind<AudioModelError>([&] {
              SentencePieceModel::fromData(bytes({0x0a, 0x03, 0x15, 0x00, 0x00}));
            }),
            AudioModelError::Case::malformedSentencePieceModel);
  EXPECT_THROW(SentencePieceModel("/nonexistent/file.model"), std::runtime_error);
}
