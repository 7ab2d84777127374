// The audio engine given what a new user gives it by mistake: the request fails with its code, and
// standard error says what was wrong with which path and, for a download given in place of a
// model, which converter makes one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/ParakeetASR/TinyParakeet.h"
#include "tests/WhisperASR/TinyWhisper.h"
#include "tests/sv-audio/ChildProcess.h"
#include "tests/sv-audio/TestModels.h"
#include "tools/Qwen3TTSDemoModel/DemoBundle.h"

using nlohmann::json;
namespace fs = std::filesystem;

TEST(WrongInputProcess, FailuresNameThePathAndTheFix) {
  fixtures::TempDir dir;
  const fs::path whisperDownload = dir.path() / "whisper-large-v3-turbo";
  testwhisper::writeCheckpoint(whisperDownload, testwhisper::tinyCheckpoint());
  const fs::path nemo = dir.path() / "parakeet" / "parakeet-tdt-0.6b-v2.nemo";
  fs::create_directories(nemo.parent_path());
  testparakeet::writeNemo(nemo, testparakeet::publicCheckpoint());
  const fs::path ttsDownload = dir.path() / "Qwen3-TTS-12Hz-0.6B-Base";
  qwen3tts::demo::writePublicCheckpoint(ttsDownload);
  // Scripted models whose voice has no recording.
  testmodels::writeHearingScript(dir.path() / "stt", R"({"texts":["hi"]})");
  testmodels::writeSpeakingScript(dir.path() / "tts", R"({"cps":[10]})");
  fs::remove(dir.path() / "tts" / "voices" / "woman-1.wav");

  const auto stt = [](const std::string& family, const fs::path& folder) {
    return json({{"stt", {{{"family", family}, {"dir", folder}}}}, {"tts", json::array()}}).dump();
  };
  const std::string scripted = json({{"stt", {{{"family", "whisper"}, {"dir", dir.path() / "stt"}}}},
                                     {"tts", {{{"family", "qwen3-tts"}, {"dir", dir.path() / "tts"}}}}})
                                   .dump();
  const std::string transcribe = R"({"op":"transcribe","id":"t","pcm":")" + std::string(4400, 'A') + R"("})";
  const std::string converterOutput = " OUTPUT_FOLDER writes one, to be named as the \"dir\" of a ";
  const struct {
    const char* name;
    const char* program;
    std::string config, request, code, error;
  } cases[] = {
      {"a Whisper download", SV_AUDIO_EXE, stt("whisper", whisperDownload), transcribe, "failed",
       whisperDownload.string() +
           " is a Whisper checkpoint folder as downloaded, not a converted model: whisper-convert " +
           whisperDownload.string() + converterOutput + "\"whisper\" entry"},
      {"a .nemo file", SV_AUDIO_EXE, stt("parakeet", nemo), transcribe, "failed",
       nemo.string() + " is a Parakeet .nemo checkpoint, not a converted model: parakeet-convert " + nemo.string() +
           converterOutput + "\"parakeet\" entry"},
      {"the folder of a .nemo file", SV_AUDIO_EXE, stt("parakeet", nemo.parent_path()), transcribe, "failed",
       nemo.parent_path().string() +
           " holds the Parakeet checkpoint parakeet-tdt-0.6b-v2.nemo, not a converted model: "
           "parakeet-convert " +
           nemo.string() + converterOutput + "\"parakeet\" entry"},
      {"a .nemo file as a Whisper model", SV_AUDIO_EXE, stt("whisper", nemo), transcribe, "failed",
       "parakeet-convert " + nemo.string() + converterOutput + "\"parakeet\" entry"},
      {"a Qwen3-TTS download", SV_AUDIO_EXE,
       json({{"stt", json::array()}, {"tts", {{{"family", "qwen3-tts"}, {"dir", ttsDownload}}}}}).dump(),
       json({{"op", "speak"}, {"id", "t"}, {"text", "Hi."}, {"out", dir / "s.wav"}}).dump(), "failed",
       "qwen3-tts-convert " + ttsDownload.string() + converterOutput + "\"qwen3-tts\" entry"},
      {"a model folder that does not exist", SV_AUDIO_EXE, stt("whisper", dir.path() / "typo"), transcribe,
       "missing_models", "the stt folder " + (dir.path() / "typo").string() + " does not exist"},
      {"a family that is not configured", SV_AUDIO_TESTHOST_EXE, scripted,
       R"({"op":"transcribe","id":"t","model":"parakeet","pcm":")" + std::string(4400, 'A') + R"("})", "missing_models",
       "no \"stt\" entry of the family parakeet in the configuration"},
      {"an input file that does not exist", SV_AUDIO_TESTHOST_EXE, scripted,
       json({{"op", "transcribe"}, {"id", "t"}, {"in", dir / "missing.m4a"}}).dump(), "failed",
       (dir.path() / "missing.m4a").string() + ": "},
      {"a voice without its recording", SV_AUDIO_TESTHOST_EXE, scripted,
       json({{"op", "speak"}, {"id", "t"}, {"text", "Hi."}, {"out", dir / "s.wav"}}).dump(), "failed",
       (dir.path() / "tts" / "voices" / "woman-1.wav").string() + ": "},
  };
  for (const auto& c : cases) {
    const auto o = testprocess::run(c.program, {"--config", c.config}, {c.request, R"({"op":"quit"})"});
    EXPECT_EQ(o.status, 0) << c.name;
    ASSERT_EQ(o.lines.size(), 2u) << c.name;
    EXPECT_EQ(json::parse(o.lines[1]), (json{{"event", "error"}, {"id", "t"}, {"code", c.code}})) << c.name;
    EXPECT_NE(o.error.find(c.error), std::string::npos) << c.name << ": " << o.error;
  }
  EXPECT_FALSE(fs::exists(dir / "s.wav"));
}
