/*
 * Pins down the text that the engine exchanges with its caller: request lines and a configuration
 * come in, event lines and error codes go out. Both decoders return an empty optional on bad input
 * and write the reason into the string passed by pointer. The tests compare those reasons whole,
 * so rewording a message means changing it here too. Error codes are looked up from a captured
 * exception, and events pass through a sink that is installed before emitting and taken out
 * afterwards.
 */
#include <gtest/gtest.h>

#include "sv-audio/Engine/Engine.h"
#include "sv-audio/Engine/EngineConfig.h"
#include "sv-audio/Engine/EngineError.h"
#include "sv-audio/Engine/Events.h"
#include "sv-audio/Engine/MediaError.h"
#include "sv-audio/Engine/Process.h"
#include "sv-audio/Engine/Request.h"

namespace svaudio {

// Refusals name the innermost thing that is wrong, so a bad field inside a list is reported with
// its zero-based index, as in parts[0]."pause". The row with the byte 0xFF counts as "not JSON"
// because that byte can never occur in UTF-8.
TEST(RequestDecoding, AcceptsKnownShapesAndDropsTheRest) {
  // Each line that is no request, with what the skip says about it.
  const struct {
    std::string line, problem;
  } undecodable[] = {
      {"", "not JSON; a request is a JSON object with \"op\""},
      {"[1,2]", "an array; a request is a JSON object with \"op\""},
      {"plain text", "not JSON; a request is a JSON object with \"op\""},
      {"{}", "no \"op\"; it takes a string: transcribe, speak, join, warm, unload, cancel or quit"},
      {R"({"id":"x"})", "no \"op\"; it takes a string: transcribe, speak, join, warm, unload, cancel or quit"},
      {R"({"op":"speak","id":5})", "\"id\" is a number; it takes a string"},
      {R"({"op":"join","parts":[{"path":"a","pause":"1"}]})", "parts[0].\"pause\" is a string; it takes a number"},
      {R"({"op":"join","parts":{"path":"a"}})",
       "\"parts\" is an object; it takes a list of {\"path\": file} and {\"pause\": seconds} objects"},
      {R"({"op":"join","parts":[{},3]})",
       "parts[1] is a number; it takes a list of {\"path\": file} and {\"pause\": seconds} objects"},
      {R"({"op":1})", "\"op\" is a number; it takes a string"},
      {R"({"op":"speak","speed":"fast"})", "\"speed\" is a string; it takes a number"},
      {R"({"op":"speak","text":true})", "\"text\" is a boolean; it takes a string"},
      {"{\"op\":\"speak\",\"text\":\"\xFF\"}", "not JSON; a request is a JSON object with \"op\""},
  };
  for (const auto& c : undecodable) {
    // Declared inside the loop so that a message left by the previous row cannot satisfy the
    // comparison for this one.
    std::string problem;
    EXPECT_FALSE(Request::decode(c.line, &problem).has_value()) << c.line;
    EXPECT_EQ(problem, c.problem) << c.line;
  }

  // One line gathers the lenient cases: an unknown key is ignored even when it holds an object,
  // null reads as absent, the integer 1 is accepted for a floating-point field, and a part may
  // have neither path nor pause.
  auto r = Request::decode(R"({"op":"join","id":"j","out":"o.m4a","speed":1,"extra":{"x":1},"what":null,)"
                           R"("parts":[{"pause":1.5},{"path":"a.wav","pause":null},{}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->op, "join");
  EXPECT_EQ(r->id, std::optional<std::string>("j"));
  EXPECT_EQ(r->speed, std::optional<double>(1.0));
  EXPECT_FALSE(r->what.has_value());
  // An assertion rather than an expectation, because the lines below index the list.
  ASSERT_EQ(r->parts->size(), 3u);
  EXPECT_EQ((*r->parts)[0].pause, std::optional<double>(1.5));
  EXPECT_EQ((*r->parts)[1].path, std::optional<std::string>("a.wav"));
  EXPECT_FALSE((*r->parts)[1].pause.has_value());
  EXPECT_FALSE((*r->parts)[2].path.has_value());
}

TEST(ConfigDecoding, StrictKeysAndTypes) {
  // Each refused configuration, with what the refusal says: the key and what it takes.
  const std::string stt =
      "; it takes a list (possibly empty) of {\"family\", \"dir\"} entries, family \"whisper\" or "
      "\"parakeet\"";
  const std::string object = "; it takes an object such as {\"stt\":[],\"tts\":[]}";
  // A missing key and a null value are told apart: "tts[0] has no "dir"" against "tts[0].dir is
  // null". For the text "nope" the byte count starts at 1: the n could begin null, so the o, byte
  // 2, is where parsing stops.
  const struct {
    std::string text, problem;
  } invalid[] = {
      {R"({"tts":[]})", "the configuration has no \"stt\"" + stt},
      {R"({"stt":null,"tts":[]})", "\"stt\" is null" + stt},
      {R"({"stt":{},"tts":[]})", "\"stt\" is an object" + stt},
      {R"({"stt":[]})",
       "the configuration has no \"tts\"; it takes a list (possibly empty) of {\"family\", \"dir\"} entries, family "
       "\"qwen3-tts\""},
      {R"({"stt":[],"tts":[{"family":"qwen3-tts"}]})",
       "tts[0] has no \"dir\"; it takes a string: the path of the "
       "model's folder"},
      {R"({"stt":[],"tts":[{"family":"qwen3-tts","dir":null}]})",
       "tts[0].dir is null; it takes a string: the path of the model's folder"},
      {R"({"stt":[{"family":"whisper","dir":"/a"},{"family":1,"dir":"/m"}],"tts":[]})",
       "stt[1].family is a number; it takes a string: \"whisper\" or \"parakeet\""},
      {R"({"stt":[{"dir":"/m"}],"tts":[]})",
       "stt[0] has no \"family\"; it takes a string: \"whisper\" or \"parakeet\""},
      {R"({"stt":["/m"],"tts":[]})", "stt[0] is a string; it takes an object {\"family\", \"dir\"}"},
      {R"([])", "the configuration is an array" + object},
      {"nope", "the configuration is not JSON (it breaks off at byte 2)" + object},
  };
  for (const auto& c : invalid) {
    std::string problem;
    EXPECT_FALSE(EngineConfig::decode(c.text, &problem).has_value()) << c.text;
    EXPECT_EQ(problem, c.problem) << c.text;
  }
  // Unknown keys are accepted at the top level and inside an entry. The same family may be listed
  // twice, and both entries stay in the order given. An empty list is valid, although leaving the
  // key out is not.
  auto config = EngineConfig::decode(
      R"({"stt":[{"family":"whisper","dir":"/a","x":1},{"family":"whisper","dir":"/b"}],"tts":[],"more":true})");
  ASSERT_TRUE(config.has_value());
  ASSERT_EQ(config->stt.size(), 2u);
  EXPECT_EQ(config->stt[1].dir, "/b");
  EXPECT_TRUE(config->tts.empty());
}

TEST(ErrorCodes, FollowTheTableInOrder) {
  // The auto parameter keeps the concrete type of each error. A parameter of a base type would
  // slice the object before make_exception_ptr copies it, and the lookup would see the wrong type.
  auto code = [](auto error) { return Engine::codeOf(std::make_exception_ptr(error)); };
  EXPECT_EQ(code(Cancelled()), "cancelled");
  EXPECT_EQ(code(EngineError::missingModels("stt")), "missing_models");
  EXPECT_EQ(code(EngineError::unsupportedLanguage("xx")), "unsupported_language");
  EXPECT_EQ(code(EngineError::noAudio()), "no_audio");
  // Two unrelated error types share this code, so a caller cannot tell from it which of them was
  // thrown.
  EXPECT_EQ(code(MediaError::noAudioTrack()), "no_audio");
  EXPECT_EQ(code(MediaError::encode("x")), "failed");
  EXPECT_EQ(code(MediaError::unreadable("x")), "failed");
  // An EngineError does not always have a code of its own: this kind falls through to "failed".
  EXPECT_EQ(code(EngineError::familyUnavailable("whisper")), "failed");
  EXPECT_EQ(code(std::runtime_error("x")), "failed");
  // An int is not a std::exception, so the lookup has to end in a handler that takes anything
  // thrown.
  EXPECT_EQ(code(42), "failed");
  EXPECT_STREQ(EngineError::missingModels("tts family x").what(), "missing_models: tts family x");
  EXPECT_STREQ(EngineError::unsupportedLanguage("xx").what(), "unsupported_language: xx");
  EXPECT_STREQ(MediaError::encode("disk").what(), "encode: disk");
}

TEST(Events, OneCompactLinePerEvent) {
  std::vector<std::string> lines;
  // The sink holds a reference to the local vector, so it has to be replaced before this test
  // returns.
  setEventSink([&](const std::string& line) { lines.push_back(line); });
  emit({{"event", "done"}, {"id", ""}, {"lang", nullptr}, {"sec", 1.5}, {"ms", 12}, {"text", "a\nb \"q\""}});
  emit({{"bad", "\xFF"}});  // not writable as JSON: dropped
  setEventSink({});
  // A count of one shows that the unwritable event did not reach the sink even as an empty line.
  ASSERT_EQ(lines.size(), 1u);
  // Keys come out in alphabetical order, so "ms" precedes "sec" although it was passed after it.
  // The line break inside the text is escaped, which leaves the final newline as the only one and
  // lets a reader split events by line.
  EXPECT_EQ(lines[0], R"({"event":"done","id":"","lang":null,"ms":12,"sec":1.5,"text":"a\nb \"q\""})"
                      "\n");
}

TEST(CommandLine, ArgTakesTheFirstMatchOnly) {
  const char* items[] = {"sv-audio", "--config", "A", "--config", "B", "--last"};
  // The cast only fits the signature of main's argv; the strings are literals and must not be
  // written to.
  char** argv = const_cast<char**>(items);
  EXPECT_STREQ(arg(6, argv, "--config"), "A");
  // "--last" is item 5 of 6, so no value follows it, and the result is null just as for an absent
  // name.
  EXPECT_EQ(arg(6, argv, "--last"), nullptr);
  EXPECT_EQ(arg(6, argv, "--none"), nullptr);
  // The search begins at item 0, and the following item is returned as it stands even when it
  // looks like an option itself.
  EXPECT_STREQ(arg(6, argv, "sv-audio"), "--config");
}

}  // namespace svaudio
