// The audio engine given what a new user gives it by mistake: the request fails with its code, and
// standard error says what was wrong with which path and, for a download given in place of a
// model, which converter makes one.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/ParakeetASR/TinyParakeet.h"
#include "tests/WhisperASR/TinyWhisper.h"
#include "tests/sv-audio/ChildProcess.h"
#include "tests/sv-audio/TestModels.h"
#include "tools/Qwen3TTSDemoModel/DemoBundle.h"

using nlohmann::json;
namespace fs = std::filesystem;

// Runs a table of mistaken configurations and requests, each in a process of its own, and compares
// the event on standard output and the text on standard error with what the row expects. The setup
// builds the folders a user may confuse: three checkpoints as downloaded, two converted models and
// two scripted models for the test host.
TEST(WrongInputProcess, FailuresNameThePathAndTheFix) {
  fixtures::TempDir dir;
  const fs::path whisperDownload = dir.path() / "whisper-large-v3-turbo";
  // The first case configures this download as if it were a model. Its message must hold the path
  // twice, once as the wrong folder and once as the argument of whisper-convert.
  testwhisper::writeCheckpoint(whisperDownload, testwhisper::tinyCheckpoint());
  const fs::path nemo = dir.path() / "parakeet" / "parakeet-tdt-0.6b-v2.nemo";
  // The .nemo file gets a folder of its own because one case configures that folder instead of the
  // file. The message must then name the file found inside and hand the file's path, not the
  // folder's, to parakeet-convert.
  fs::create_directories(nemo.parent_path());
  testparakeet::writeNemo(nemo, testparakeet::publicCheckpoint());
  const fs::path ttsDownload = dir.path() / "Qwen3-TTS-12Hz-0.6B-Base";
  qwen3tts::demo::writePublicCheckpoint(ttsDownload);
  const fs::path parakeet = dir.path() / "parakeet-tdt";
  // Both converted models fit their own family. The cases configure each under the other one, and
  // this one also under qwen3-tts, and expect the message to name the list and the family that do
  // take it.
  testparakeet::writeConvertedModel(parakeet);
  const fs::path whisper = dir.path() / "whisper-tiny";
  testwhisper::writeConvertedModel(whisper);
  // Scripted models whose voice has no recording.
  testmodels::writeHearingScript(dir.path() / "stt", R"({"texts":["hi"]})");
  testmodels::writeSpeakingScript(dir.path() / "tts", R"({"cps":[10]})");
  // The speak case names no voice, so the engine falls back to woman-1. Its message must then give
  // this missing path and list the voices of the folder as none.
  fs::remove(dir.path() / "tts" / "voices" / "woman-1.wav");

  // Gives the configuration text with one entry under stt and an empty list under tts. The nesting
  // of the braces matters: the inner pairs become an object and the brace around them a list, so
  // stt holds a list of one entry and not a bare object.
  const auto stt = [](const std::string& family, const fs::path& folder) {
    return json({{"stt", {{{"family", family}, {"dir", folder}}}}, {"tts", json::array()}}).dump();
  };
  // Both entries name folders that exist, so the cases that use this text fail on what their
  // request leads to: a family not in the list, a missing input file or a missing recording.
  const std::string scripted = json({{"stt", {{{"family", "whisper"}, {"dir", dir.path() / "stt"}}}},
                                     {"tts", {{{"family", "qwen3-tts"}, {"dir", dir.path() / "tts"}}}}})
                                   .dump();
  // 4400 base64 characters decode to 3300 zero bytes, which are 1650 samples of 16 bits, about
  // 0.103 s at 16 kHz. That is just over the 1600 samples the engine asks for; a shorter string
  // could bring the refusal for too little audio instead of the one under test.
  const std::string transcribe = R"({"op":"transcribe","id":"t","pcm":")" + std::string(4400, 'A') + R"("})";
  // Shared by the converter messages: it follows the source path and stops before the family,
  // which each row adds. If the engine's wording changes, this one string changes for all those
  // rows.
  const std::string converterOutput = " OUTPUT_FOLDER writes one, to be named as the \"dir\" of a ";
  // The error is only a part of the diagnostic, so a row may give a long sentence or just the
  // piece that matters: the row for missing.m4a stops after the path and a colon.
  const struct {
    const char* name;
    // The rows on downloaded, converted or absent folders run the engine's own program; the rows
    // that need the scripted models run the test host.
    const char* program;
    // The code is missing_models where the configured folder or the requested family is absent,
    // and failed in the other rows, a missing input file and a missing recording included.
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
      {"a converted Parakeet model as a Whisper one", SV_AUDIO_EXE, stt("whisper", parakeet), transcribe, "failed",
       parakeet.string() + " is a converted Parakeet model: a \"parakeet\" entry of \"stt\" takes it, not a "
                           "\"whisper\" one"},
      {"a converted Whisper model as a Parakeet one", SV_AUDIO_EXE, stt("parakeet", whisper), transcribe, "failed",
       whisper.string() + " is a converted Whisper model: a \"whisper\" entry of \"stt\" takes it, not a "
                          "\"parakeet\" one"},
      {"a converted Parakeet model as a speech model", SV_AUDIO_EXE,
       json({{"stt", json::array()}, {"tts", {{{"family", "qwen3-tts"}, {"dir", parakeet}}}}}).dump(),
       json({{"op", "speak"}, {"id", "t"}, {"text", "Hi."}, {"out", dir / "s.wav"}}).dump(), "failed",
       parakeet.string() + " is a converted Parakeet model: a \"parakeet\" entry of \"stt\" takes it, not a "
                           "\"qwen3-tts\" one"},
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
       (dir.path() / "tts" / "voices" / "woman-1.wav").string() + ": No such file or directory; the voices of " +
           (dir.path() / "tts" / "voices").string() + ": none (a voice is NAME.wav with NAME.txt, its transcript)"},
  };
  for (const auto& c : cases) {
    // The quit line follows the request, so the engine has to report the failure, go on reading
    // and then end with status 0: a wrong model must not bring the process down.
    const auto o = testprocess::run(c.program, {"--config", c.config}, {c.request, R"({"op":"quit"})"});
    EXPECT_EQ(o.status, 0) << c.name;
    // One line for the start and one for the answer. This is an ASSERT because the next check
    // indexes the second line; a wrong count ends the whole test and leaves the later rows unrun.
    ASSERT_EQ(o.lines.size(), 2u) << c.name;
    // The objects are compared whole, so an extra member such as a message or a path would fail
    // the row. The explanation belongs on standard error alone.
    EXPECT_EQ(json::parse(o.lines[1]), (json{{"event", "error"}, {"id", "t"}, {"code", c.code}})) << c.name;
    EXPECT_NE(o.error.find(c.error), std::string::npos) << c.name << ": " << o.error;
    // A local folder's load is no download, nor does it name a repository of the hub.
    EXPECT_EQ(o.error.find("Download failed"), std::string::npos) << c.name << ": " << o.error;
    EXPECT_EQ(o.error.find("openai/"), std::string::npos) << c.name << ": " << o.error;
  }
  // Three rows ask for speech into s.wav and expect a failure. Checked once after the loop, its
  // absence shows that none of them left a file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(dir / "s.wav"));
}

// Whatever the engine refuses or does not take as asked, standard error says in one line, naming
// the key or the value and what it takes; the events keep their codes alone.
TEST(WrongInputProcess, EveryRefusalSaysWhatItTakes) {
  // The rows share this folder and its fixtures, yet each starts a new test host, so no row sees
  // the models or requests of another.
  fixtures::TempDir dir;
  // One second of test pattern with no audio stream, so that the row on a silent video fails for
  // lack of a track and not because the file cannot be read. If ffmpeg cannot make it, the test
  // ends here.
  ASSERT_TRUE(fixtures::ffmpeg("-f lavfi -i testsrc=d=1:s=64x48:r=10 -c:v mpeg4 " + (dir / "video.mp4")));
  // Half a second of tone, 8000 samples at 16 kHz in one channel: the part that the join helper
  // below lists by default.
  fixtures::writeWav16(dir / "a.wav", {fixtures::sine(0.5, 16000)}, 16000);
  // This script declares no languages, which stands for a recogniser that takes none, so the row
  // with "german" expects the language to be left out. The script stt-de-en below declares de and
  // en, so "zz" leads to detection there.
  testmodels::writeHearingScript(dir.path() / "stt", R"({"texts":["hi"]})");
  testmodels::writeSpeakingScript(dir.path() / "tts", R"({"cps":[10]})");
  // Serves the row where the request is valid but each take comes back empty, so that no_audio
  // comes from the result of the synthesis and not from the request.
  testmodels::writeSpeakingScript(dir.path() / "mute", R"({"empty":true})");
  testmodels::writeHearingScript(dir.path() / "stt-de-en", R"({"texts":["hi"],"lang":"de","languages":["de","en"]})");
  // Takes folder names under dir, not paths. config("tts") is the usual pair, config("mute") swaps
  // the synthesiser and config("tts", "stt-de-en") the recogniser.
  const auto config = [&](const std::string& tts, const std::string& stt = "stt") {
    return json({{"stt", {{{"family", "whisper"}, {"dir", dir / stt}}}},
                 {"tts", {{{"family", "qwen3-tts"}, {"dir", dir / tts}}}}})
        .dump();
  };
  const std::string scripted = config("tts");
  // Starts from a complete request and lays extra over it, so that a row shows just its mistake.
  // update adds or replaces keys: "vocie" joins the valid ones, while a null "text" keeps the key
  // with a null value, which the engine must treat like a missing one.
  const auto speak = [&](json extra) {
    json r = {{"op", "speak"}, {"id", "r"}, {"text", "Hello there."}, {"out", dir / "s.wav"}};
    r.update(extra);
    return r.dump();
  };
  // The same for a join of the single part a.wav. A row that gives "parts" replaces the whole
  // list, as update does not merge nested values, so a pause of 0 and an empty object leave no
  // audio to join.
  const auto join = [&](json extra) {
    json r = {{"op", "join"}, {"id", "r"}, {"out", dir / "j.m4a"}, {"parts", {{{"path", dir / "a.wav"}}}}};
    r.update(extra);
    return r.dump();
  };
  // The rows that use this prefix have no valid string id to answer to, so standard error is where
  // the refusal shows and no event is expected.
  const std::string skipped = "input line skipped: ";
  const struct {
    const char* name;
    // The full argument list, since some rows must leave out --config or its value.
    std::vector<std::string> args;
    std::string line;   // a request, or none for a configuration that is refused
    // The loop tests line before it looks here, so in the rows without a line the bad_config only
    // describes the row; the event is compared there as fixed text.
    std::string event;  // the request's code, "done", or none when the line is skipped
    std::string error;  // in what standard error says
  } cases[] = {
      {"no configuration", {}, "", "bad_config", "bad configuration: no --config; it takes the configuration inline"},
      {"--config as the last item", {"--config"}, "", "bad_config", "bad configuration: no --config"},
      {"a configuration that is no JSON",
       {"--config", "{stt:[]}"},
       "",
       "bad_config",
       "bad configuration: the configuration is not JSON (it breaks off at byte 2)"},
      {"an entry without dir",
       {"--config", R"({"stt":[{"family":"whisper"}],"tts":[]})"},
       "",
       "bad_config",
       "bad configuration: stt[0] has no \"dir\"; it takes a string: the path of the model's folder"},
      {"a line that is no JSON", {"--config", scripted}, "hello", "", skipped + "not JSON"},
      {"an id that is a number",
       {"--config", scripted},
       R"({"op":"warm","id":7})",
       "",
       skipped + "\"id\" is a number; it takes a string"},
      {"an unknown op",
       {"--config", scripted},
       R"({"op":"Quit","id":"r"})",
       "no_audio",
       "unknown op \"Quit\"; it takes transcribe, speak, join, warm, unload, cancel or quit"},
      {"a transcription of nothing",
       {"--config", scripted},
       R"({"op":"transcribe","id":"r"})",
       "no_audio",
       "no \"pcm\" or \"in\"; it takes"},
      {"pcm that is not base64",
       {"--config", scripted},
       R"({"op":"transcribe","id":"r","pcm":"@@@@"})",
       "no_audio",
       "\"pcm\" is not base64"},
      {"too little audio",
       {"--config", scripted},
       R"({"op":"transcribe","id":"r","pcm":"6APoA+gD"})",
       "no_audio",
       "the audio lasts 3 samples at 16 kHz; it takes at least 1600 (0.1 s)"},
      {"a video without sound",
       {"--config", scripted},
       json({{"op", "transcribe"}, {"id", "r"}, {"in", dir / "video.mp4"}}).dump(),
       "no_audio",
       (dir / "video.mp4") + " has no audio track"},
      {"a language the recogniser lacks",
       {"--config", config("tts", "stt-de-en")},
       R"({"op":"transcribe","id":"r","lang":"zz","pcm":")" + std::string(4400, 'A') + R"("})",
       "done",
       "transcribe: the language \"zz\" (the first two letters of \"lang\") is not one the recogniser knows; it "
       "detects the language instead (it knows de, en)"},
      {"a language that is none, for a recogniser that takes none",
       {"--config", scripted},
       R"({"op":"transcribe","id":"r","lang":"german","pcm":")" + std::string(4400, 'A') + R"("})",
       "done",
       "transcribe: the language \"ge\" (the first two letters of \"lang\") is no ISO 639-1 language code; it is "
       "left out, as the recogniser takes no language"},
      {"a speak without text",
       {"--config", scripted},
       speak({{"text", nullptr}}),
       "no_audio",
       "no \"text\"; it takes what to say"},
      {"a speak of empty text", {"--config", scripted}, speak({{"text", ""}}), "no_audio", "\"text\" is empty"},
      {"a speak without out",
       {"--config", scripted},
       speak({{"out", nullptr}}),
       "no_audio",
       "no \"out\"; it takes the absolute path of the file to write"},
      {"a relative out",
       {"--config", scripted},
       speak({{"out", "s.wav"}}),
       "no_audio",
       "\"out\" is \"s.wav\", not an absolute path; it takes one that starts with \"/\""},
      {"a language the synthesiser lacks",
       {"--config", scripted},
       speak({{"lang", "xx"}}),
       "unsupported_language",
       "the language \"xx\" (the first two letters of \"lang\") is not one the synthesiser speaks: de, en, es, fr, it, "
       "ja, ko, pt, ru, zh"},
      {"takes that all come back empty",
       {"--config", config("mute")},
       speak(json::object()),
       "no_audio",
       "nothing was synthesised: every take of every chunk came back empty"},
      {"a check of a family not configured",
       {"--config", scripted},
       speak({{"check", "parakeet"}}),
       "done",
       "\"check\" names parakeet, which no \"stt\" entry has; the takes are judged by their speaking rate alone"},
      {"a voice name that is none",
       {"--config", scripted},
       speak({{"voice", "Alice"}}),
       "done",
       "the voice \"Alice\" is not a voice name (woman, man, girl or boy, a hyphen and one digit, such as woman-1); "
       "woman-1 speaks instead"},
      {"a voice the folder lacks",
       {"--config", scripted},
       speak({{"voice", "man-2"}}),
       "failed",
       (dir / "tts/voices/man-2.wav") + ": No such file or directory; the voices of " + (dir / "tts/voices") +
           ": woman-1 (a voice is NAME.wav with NAME.txt, its transcript)"},
      {"a join without parts",
       {"--config", scripted},
       join({{"parts", nullptr}}),
       "no_audio",
       "no \"parts\"; it takes a list of {\"path\": file} and {\"pause\": seconds}"},
      {"a join of no parts",
       {"--config", scripted},
       join({{"parts", json::array()}}),
       "no_audio",
       "\"parts\" is empty"},
      {"a join of nothing",
       {"--config", scripted},
       join({{"parts", {{{"pause", 0}}, json::object()}}}),
       "no_audio",
       "the parts hold no audio: only pauses of 0 s or less and parts with neither \"path\" nor \"pause\""},
      {"a join to a relative out",
       {"--config", scripted},
       join({{"out", "j.m4a"}}),
       "no_audio",
       "\"out\" is \"j.m4a\", not an absolute path"},
      {"a join to a format that holds no AAC",
       {"--config", scripted},
       join({{"out", dir / "j.mp3"}}),
       "failed",
       (dir / "j.mp3") + ": the extension .mp3"},
      // A key not taken is ignored, and named with the key it most likely stands for.
      {"a configuration key misspelt",
       {"--config", json({{"sst", json::array()}, {"stt", json::array()}, {"tts", json::array()}}).dump()},
       R"({"op":"warm","id":"r"})",
       "done",
       "unknown key \"sst\" in the configuration, ignored: did you mean \"stt\"?"},
      {"an entry key misspelt",
       {"--config",
        json({{"stt", {{{"family", "whisper"}, {"dir", dir / "stt"}, {"dri", "x"}}}}, {"tts", json::array()}}).dump()},
       R"({"op":"warm","id":"r"})",
       "done",
       "unknown key \"dri\" in an entry of \"stt\", ignored: did you mean \"dir\"?"},
      {"a request key misspelt",
       {"--config", scripted},
       speak({{"vocie", "man-1"}}),
       "done",
       "unknown key \"vocie\" in a request, ignored: did you mean \"voice\"?"},
      {"a part key misspelt",
       {"--config", scripted},
       join({{"parts", {{{"path", dir / "a.wav"}, {"pasue", 1}}}}}),
       "done",
       "unknown key \"pasue\" in a join part, ignored: did you mean \"pause\"?"},
      {"an unload of nothing",
       {"--config", scripted},
       R"({"op":"unload","id":"r","what":"all"})",
       "done",
       "unload: \"what\" is \"all\"; it takes \"stt\" or \"tts\", and nothing was unloaded"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> input;
    // A refused configuration has to end the process by itself, so such a row sends nothing, not
    // even quit.
    if (!c.line.empty()) input = {c.line, R"({"op":"quit"})"};
    const auto o = testprocess::run(SV_AUDIO_TESTHOST_EXE, c.args, input);
    if (c.line.empty()) {
      // Status 2 sets a refused configuration apart from the normal end after quit, which the
      // first test expects to be 0.
      EXPECT_EQ(o.status, 2) << c.name;
      // Compared as raw text, so the order of the members counts too, code before event. It must
      // also be the only line: an engine without a configuration does not announce that it is
      // ready.
      EXPECT_EQ(o.lines, (std::vector<std::string>{R"({"code":"bad_config","event":"error"})"})) << c.name;
    } else if (c.event.empty()) {
      EXPECT_EQ(o.lines.size(), 1u) << c.name;  // ready alone
    } else {
      // The start and the answer. The quit line adds no output of its own, here or in the branch
      // above.
      ASSERT_EQ(o.lines.size(), 2u) << c.name;
      const json event = json::parse(o.lines[1]);
      // A row with "done" is checked against the event member, a row with a code such as no_audio
      // against the code member.
      EXPECT_EQ(c.event == "done" ? event["event"] : event["code"], c.event) << c.name << ": " << o.lines[1];
    }
    // This applies after all three branches, the done rows included: a request that went through
    // with a substitute or an ignored key must still say so.
    EXPECT_NE(o.error.find(c.error), std::string::npos) << c.name << ": " << o.error;
    // One line, as every diagnostic is.
    EXPECT_EQ(std::count(o.error.begin(), o.error.end(), '\n'), 1) << c.name << ": " << o.error;
  }
}

// An output that cannot be written fails before the synthesis or the decoding that would fill it,
// naming the path the request gave and the reason, not the hidden temporary beside it.
TEST(WrongInputProcess, AnOutputThatCannotBeWrittenFailsBeforeTheWork) {
  fixtures::TempDir dir;
  // A valid part for the join row. With the models, the text and this file in order, the output
  // path is the one thing wrong in each row.
  fixtures::writeWav16(dir / "a.wav", {fixtures::sine(0.5, 16000)}, 16000);
  testmodels::writeHearingScript(dir.path() / "stt", R"({"texts":["hi"]})");
  testmodels::writeSpeakingScript(dir.path() / "tts", R"({"cps":[10]})");
  // A folder under the name of an output file leads to "Is a directory". Its parent exists, unlike
  // no-dir, which the test does not create.
  fs::create_directories(dir.path() / "taken.wav");
  const std::string config = json({{"stt", {{{"family", "whisper"}, {"dir", dir / "stt"}}}},
                                   {"tts", {{{"family", "qwen3-tts"}, {"dir", dir / "tts"}}}}})
                                 .dump();
  const struct {
    const char* name;
    json request;
    // After "encode: " come the path as requested and the system's wording for the reason.
    std::string error;
  } cases[] = {
      {"a speak into a folder that does not exist",
       {{"op", "speak"}, {"id", "r"}, {"text", "Hello there."}, {"out", dir / "no-dir/s.wav"}},
       "encode: " + (dir / "no-dir/s.wav") + ": No such file or directory"},
      {"a speak onto a folder",
       {{"op", "speak"}, {"id", "r"}, {"text", "Hello there."}, {"out", dir / "taken.wav"}},
       "encode: " + (dir / "taken.wav") + ": Is a directory"},
      {"a join into a folder that does not exist",
       {{"op", "join"}, {"id", "r"}, {"out", dir / "no-dir/j.m4a"}, {"parts", {{{"path", dir / "a.wav"}}}}},
       "encode: " + (dir / "no-dir/j.m4a") + ": No such file or directory"},
  };
  // Each row gets a new process but the same folder, so the traces checked after the loop cover
  // all rows together.
  for (const auto& c : cases) {
    const auto o =
        testprocess::run(SV_AUDIO_TESTHOST_EXE, {"--config", config}, {c.request.dump(), R"({"op":"quit"})"});
    ASSERT_EQ(o.lines.size(), 2u) << c.name;
    // The code is failed and not no_audio, which a relative path gets: these paths are absolute,
    // so the request itself is accepted and the file system is what refuses.
    EXPECT_EQ(json::parse(o.lines[1]), (json{{"event", "error"}, {"id", "r"}, {"code", "failed"}})) << c.name;
    EXPECT_NE(o.error.find(c.error), std::string::npos) << c.name << ": " << o.error;
    // ".partial-" marks the name of the temporary file. An error passed on unchanged from opening
    // that file would carry this name instead of the requested one.
    EXPECT_EQ(o.error.find(".partial-"), std::string::npos) << c.name << ": " << o.error;
  }
  // A take would leave this log in the model's folder, so its absence after both speak rows proves
  // the order: the output is tried first and the synthesis comes second.
  EXPECT_FALSE(fs::exists(dir.path() / "tts" / "calls.log")) << "a take was synthesised";
  // A missing parent folder is to be reported, not created.
  EXPECT_FALSE(fs::exists(dir.path() / "no-dir"));
}
