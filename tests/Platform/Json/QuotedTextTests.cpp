#include "Platform/Json/QuotedText.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using platform::Escapes;
using platform::quoted;

namespace {

struct QuotedCase {
  const char* name;
  std::string text;
  std::string json;        // with Escapes::json
  std::string errorValue;  // with Escapes::errorValue
};

void PrintTo(const QuotedCase& c, std::ostream* os) { *os << c.name; }

class QuotedTextTest : public ::testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedTextTest, EscapesWhatEachFormEscapes) {
  EXPECT_EQ(quoted(GetParam().text, Escapes::json), GetParam().json);
  EXPECT_EQ(quoted(GetParam().text, Escapes::errorValue), GetParam().errorValue);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedTextTest,
    ::testing::Values(
        QuotedCase{"empty", "", R"("")", R"("")"},
        QuotedCase{"quotesAndBackslashes", R"(say "a\b")", R"("say \"a\\b\"")", R"("say \"a\\b\"")"},
        QuotedCase{"lineBreaksAndTabs", "a\nb\rc\td", R"("a\nb\rc\td")", R"("a\nb\rc\td")"},
        QuotedCase{"solidus", "/m/x", R"("\/m\/x")", R"("/m/x")"},
        QuotedCase{"otherControls", std::string("\b\f\x01\x1f\x7f", 5), "\"\\b\\f\\u0001\\u001f\x7f\"",
                   std::string("\"\b\f\x01\x1f\x7f\"", 7)},
        QuotedCase{"nulByte", std::string("a\0b", 3), R"("a\u0000b")", std::string("\"a\0b\"", 5)},
        // Two-, three- and four-byte characters next to escapes stand whole, as raw UTF-8.
        QuotedCase{"multiByteCharacters", "\xC3\xA9\"\xE2\x80\xA6\n\xF0\x9F\x98\x80",
                   "\"\xC3\xA9\\\"\xE2\x80\xA6\\n\xF0\x9F\x98\x80\"", "\"\xC3\xA9\\\"\xE2\x80\xA6\\n\xF0\x9F\x98\x80\""}),
    [](const auto& info) { return std::string(info.param.name); });

// A text cut inside a character, and bytes that are no UTF-8 at all: JSON has no form for them, an
// error's value shows the bytes it has.
TEST(QuotedText, JsonRefusesTextThatIsNotUtf8) {
  for (const std::string text : {"ab\xE2\x80", "\xE2\x80x", "\xF0\x9F\x98", "\xFF", "\xC0\xAF", "\xED\xA0\x80",
                                 "\xF4\x90\x80\x80", "\x80"}) {
    EXPECT_THROW(quoted(text, Escapes::json), std::invalid_argument) << text;
    EXPECT_EQ(quoted(text, Escapes::errorValue), "\"" + text + "\"");
  }
}

}  // namespace
