#include <gtest/gtest.h>

#include "sv-audio/Engine/Engine.h"
#include "sv-audio/Engine/EngineConfig.h"
#include "sv-audio/Engine/EngineError.h"
#include "sv-audio/Engine/Events.h"
#include "sv-audio/Engine/MediaError.h"
#include "sv-audio/Engine/Process.h"
#include "sv-audio/Engine/Request.h"

using namespace svaudio;

TEST(RequestDecoding, AcceptsKnownShapesAndDropsTheRest) {
  const char* undecodable[] = {
      "",
      "[1,2]",
      "plain text",
      "{}",
      R"({"id":"x"})",
      R"({"op":"speak","id":5})",
      R"({"op":"join","parts":[{"path":"a","pause":"1"}]})",
      R"({"op":"join","parts":{"path":"a"}})",
      R"({"op":"join","parts":[3]})",
      R"({"op":1})",
      R"({"op":"speak","speed":"fast"})",
      R"({"op":"speak","text":true})",
      "{\"op\":\"speak\",\"text\":\"\xFF\"}",
  };
  for (const char* line : undecodable) EXPECT_FALSE(Request::decode(line).has_value()) << line;

  auto r = Request::decode(R"({"op":"join","id":"j","out":"o.m4a","speed":1,"extra":{"x":1},"what":null,)"
                           R"("parts":[{"pause":1.5},{"path":"a.wav","pause":null},{}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->op, "join");
  EXPECT_EQ(r->id, std::optional<std::string>("j"));
  EXPECT_EQ(r->speed, std::optional<double>(1.0));
  EXPECT_FALSE(r->what.has_value());
  ASSERT_EQ(r->parts->size(), 3u);
  EXPECT_EQ((*r->parts)[0].pause, std::optional<double>(1.5));
  EXPECT_EQ((*r->parts)[1].path, std::optional<std::string>("a.wav"));
  EXPECT_FALSE((*r->parts)[1].pause.has_value());
  EXPECT_FALSE((*r->parts)[2].path.has_value());
}

TEST(ConfigDecoding, StrictKeysAndTypes) {
  const char* invalid[] = {
      R"({"tts":[]})",
      R"({"stt":[],"tts":[{"family":"qwen3-tts"}]})",
      R"({"stt":[{"family":1,"dir":"/m"}],"tts":[]})",
      R"({"stt":null,"tts":[]})",
      R"({"stt":[],"tts":[{"family":"qwen3-tts","dir":null}]})",
      R"([])",
      "nope",
  };
  for (const char* text : invalid) EXPECT_FALSE(EngineConfig::decode(text).has_value()) << text;
  auto config = EngineConfig::decode(
      R"({"stt":[{"family":"whisper","dir":"/a","x":1},{"family":"whisper","dir":"/b"}],"tts":[],"more":true})");
  ASSERT_TRUE(config.has_value());
  ASSERT_EQ(config->stt.size(), 2u);
  EXPECT_EQ(config->stt[1].dir, "/b");
  EXPECT_TRUE(config->tts.empty());
}

TEST(ErrorCodes, FollowTheTableInOrder) {
  auto code = [](auto error) { return Engine::codeOf(std::make_exception_ptr(error)); };
  EXPECT_EQ(code(Cancelled()), "cancelled");
  EXPECT_EQ(code(EngineError::missingModels("stt")), "missing_models");
  EXPECT_EQ(code(EngineError::unsupportedLanguage("xx")), "unsupported_language");
  EXPECT_EQ(code(EngineError::noAudio()), "no_audio");
  EXPECT_EQ(code(MediaError::noAudioTrack()), "no_audio");
  EXPECT_EQ(code(MediaError::encode("x")), "failed");
  EXPECT_EQ(code(MediaError::unreadable("x")), "failed");
  EXPECT_EQ(code(EngineError::familyUnavailable("whisper")), "failed");
  EXPECT_EQ(code(std::runtime_error("x")), "failed");
  EXPECT_EQ(code(42), "failed");
  EXPECT_STREQ(EngineError::missingModels("tts family x").what(), "missing_models: tts family x");
  EXPECT_STREQ(EngineError::unsupportedLanguage("xx").what(), "unsupported_language: xx");
  EXPECT_STREQ(MediaError::encode("disk").what(), "encode: disk");
}

TEST(Events, OneCompactLinePerEvent) {
  std::vector<std::string> lines;
  setEventSink([&](const std::string& line) { lines.push_back(line); });
  emit({{"event", "done"}, {"id", ""}, {"lang", nullptr}, {"sec", 1.5}, {"ms", 12}, {"text", "a\nb \"q\""}});
  emit({{"bad", "\xFF"}});  // not writable as JSON: dropped
  setEventSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"event":"done","id":"","lang":null,"ms":12,"sec":1.5,"text":"a\nb \"q\""})"
                      "\n");
}

TEST(CommandLine, ArgTakesTheFirstMatchOnly) {
  const char* items[] = {"sv-audio", "--config", "A", "--config", "B", "--last"};
  char** argv = const_cast<char**>(items);
  EXPECT_STREQ(arg(6, argv, "--config"), "A");
  EXPECT_EQ(arg(6, argv, "--last"), nullptr);
  EXPECT_EQ(arg(6, argv, "--none"), nullptr);
  EXPECT_STREQ(arg(6, argv, "sv-audio"), "--config");
}
