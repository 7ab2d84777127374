// The failure texts, the cancel detection of the standard-input reader and its line handling.
#include "Tensor/Memory.h"
#include "sv-image/EngineError.h"
#include "sv-image/FailureText.h"
#include "sv-image/RequestStream.h"
#include "sv-image/StdinReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace {

TEST(FailureText, QuotesTextValuesAsAnEnumerationRenders) {
  EXPECT_EQ(svimage::FailureText::quoted("plain"), "\"plain\"");
  // The input holds a real line feed, return and tab. The expected raw string holds each as a
  // backslash and a letter, so the quoted text stays on one line.
  EXPECT_EQ(svimage::FailureText::quoted("a\"b\\c\nd\re\tf"), R"("a\"b\\c\nd\re\tf")");
  EXPECT_EQ(std::string(svimage::EngineError::config("vae").what()), R"(config("vae"))");
  EXPECT_EQ(std::string(svimage::EngineError::missing("transformer, vae").what()), R"(missing("transformer, vae"))");
  EXPECT_EQ(svimage::FailureText::of(svimage::EngineError::config("no pipeline"), nullptr), R"(config("no pipeline"))");
  EXPECT_EQ(svimage::FailureText::of(std::runtime_error(""), nullptr), "unknown error");
  // std::system_error builds its text from the given words and the category's text for the code,
  // and `of` has to pass both on.
  const std::system_error system(ENOENT, std::generic_category(), "could not replace /x");
  EXPECT_EQ(svimage::FailureText::of(system, nullptr), "could not replace /x: No such file or directory");
}

TEST(FailureText, CutCountsUserPerceivedCharacters) {
  EXPECT_EQ(svimage::FailureText::cut("ten chars!"), "ten chars!");
  std::string flags, expected;
  // A flag is 8 bytes and two code points but one character to a reader. The cut at 200 characters
  // keeps 1600 of the 2000 bytes; counting code points would stop after 100 flags.
  for (int i = 0; i < 250; ++i) flags += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // one flag: two code points
  for (int i = 0; i < 200; ++i) expected += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  EXPECT_EQ(svimage::FailureText::cut(flags), expected);
  EXPECT_EQ(svimage::FailureText::message(std::runtime_error(flags), nullptr), expected);
}

// Short of memory, the cut takes no break iterator (ICU crashes when its own allocation fails):
// it keeps whole code points, so a flag can lose its second half.
TEST(FailureText, AMemoryFailureIsCutAtItsTwoHundredthCodePoint) {
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", firstHalf = "\xF0\x9F\x87\xA9";
  std::string flags;
  for (int i = 0; i < 250; ++i) flags += flag;
  std::string expected = "not enough memory: ";  // 19 code points, then 181 of the flags
  for (int i = 0; i < 90; ++i) expected += flag;
  // The 90 whole flags are 180 code points, so the 181st is the first half of the next flag and
  // the cut falls inside it.
  expected += firstHalf;
  EXPECT_EQ(svimage::FailureText::message(tensor::memory::OutOfMemory(flags, 0), nullptr), expected);
  // The byte 0xFF cannot occur in UTF-8 and comes out as U+FFFD, the replacement character, so
  // this path still yields valid text.
  EXPECT_EQ(svimage::FailureText::cut("a\xFF", true), "a\xEF\xBF\xBD");
}

TEST(StdinReaderCancel, OnlyARealCancelRequestIsTakenOutOfBand) {
  // The third line means the same word in JSON, but the escape keeps it from being taken as a
  // cancel. Unclosed objects, arrays and other values of "op" are refused too.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"op":"cancel"})", true},
      {R"(  { "op" : "cancel" , "id":"x" } )", true},
      {R"({"op":"\u0063ancel"})", false},
      {R"({"op":"gen","prompt":"\"cancel\""})", false},
      {R"({"op":"cancel")", false},
      {R"(["cancel"])", false},
      {R"("cancel")", false},
      {R"({"op":"Cancel"})", false},
      {R"({"op":["cancel"]})", false},
  };
  for (const auto& [line, cancel] : cases) EXPECT_EQ(svimage::StdinReader::isCancelRequest(line), cancel) << line;
}

TEST(StdinReaderLines, SkipsEmptyLinesStripsEndingsAndKeepsOrder) {
  std::string input = "first\n\n \r\n{\"op\":\"cancel\"}\nsecond\r\nlast without newline";
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The few dozen bytes fit in the pipe's buffer, so the write returns although nobody reads yet.
  ASSERT_EQ(write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Without this close the reader would never see the end of input, and `run` would wait for good
  // on this same thread.
  close(ends[1]);
  svimage::RequestStream stream;
  svimage::StdinReader::run(ends[0], stream);
  close(ends[0]);
  std::vector<std::string> lines;
  while (auto line = stream.next()) lines.push_back(line->text);
  // The cancel line is missing because it is taken out of band. The line with one space stays, as
  // only line endings are stripped.
  EXPECT_EQ(lines, (std::vector<std::string>{"first", " ", "second", "last without newline"}));
}

}  // namespace
