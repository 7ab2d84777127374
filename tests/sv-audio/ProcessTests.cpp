// The built programs driven through their standard input and output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/ParakeetASR/TinyParakeet.h"
#include "tests/Platform/System/ProcessProbe.h"
#include "tests/WhisperASR/TinyWhisper.h"
#include "tests/sv-audio/ChildProcess.h"
#include "tests/sv-audio/TestModels.h"
#include "tools/Qwen3TTSDemoModel/DemoBundle.h"

using nlohmann::json;
namespace fs = std::filesystem;

using testprocess::Child;
using testprocess::run;

namespace {

const std::string kReady = R"({"event":"ready","version":"sv-audio 1"})";
const std::string kEmpty = R"({"stt":[],"tts":[]})";

// A configuration over scripted models in `dir`.
std::string scriptedConfig(const fixtures::TempDir& dir, const std::string& hearing) {
  testmodels::writeHearingScript(dir.path() / "stt", hearing);
  testmodels::writeSpeakingScript(dir.path() / "tts", R"({"cps":[10]})");
  return json({{"stt", {{{"family", "whisper"}, {"dir", dir / "stt"}}}},
               {"tts", {{{"family", "qwen3-tts"}, {"dir", dir / "tts"}}}}})
      .dump();
}

// Waits (at most 30 s) until the scripted recogniser in `dir` has begun a request.
void waitUntilHearingStarted(const fixtures::TempDir& dir) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(dir.path() / "stt" / "started") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string pcm(size_t samples) {
  // 1000 as 16-bit little-endian, base64 of "\xE8\x03\xE8\x03\xE8\x03" is "6APoA+gD".
  std::string out;
  for (size_t i = 0; i < samples / 3; ++i) out += "6APoA+gD";
  return out;
}

}  // namespace

TEST(Process, VersionAndBadConfigurations) {
  auto o = run(SV_AUDIO_EXE, {"--config", kEmpty, "--version"}, {});
  EXPECT_EQ(o.lines, (std::vector<std::string>{"sv-audio 1"}));
  EXPECT_EQ(o.status, 0);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--config"}, {"--config", "{\"stt\":[]}"}, {"--config", "not json"}}) {
    o = run(SV_AUDIO_EXE, args, {R"({"op":"warm"})"});
    EXPECT_EQ(o.lines, (std::vector<std::string>{R"({"code":"bad_config","event":"error"})"}));
    EXPECT_EQ(o.status, 2);
  }
  // The first --config counts.
  o = run(SV_AUDIO_EXE, {"--config", kEmpty, "--config", "bad"}, {});
  EXPECT_EQ(o.lines, (std::vector<std::string>{kReady}));
  EXPECT_EQ(o.status, 0);
}

TEST(Process, BadLinesAreSkippedAndEveryRequestGetsOneEvent) {
  auto o =
      run(SV_AUDIO_EXE, {"--config", kEmpty},
          {"", "[1]", "hello", R"({"id":"x"})", R"({"op":"warm","id":7})", R"({"op":"cancel","id":"c"})",
           R"({"op":"warm"})", R"({"op":"Quit","id":"q"})", R"({"op":"unload","what":null})",
           R"({"op":"transcribe","id":"t","pcm":"AAAA"})", R"({"op":"speak","id":"s","text":"Hi","out":"/tmp/x.wav"})",
           R"({"op":"join","id":"j"})", R"({"op":"quit","id":"q2"})", R"({"op":"warm","id":"after"})"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.lines, (std::vector<std::string>{
                         kReady,
                         R"({"event":"done","id":"","models":0})",
                         R"({"code":"no_audio","event":"error","id":"q"})",
                         R"({"event":"done","id":""})",
                         R"({"code":"no_audio","event":"error","id":"t"})",
                         R"({"code":"missing_models","event":"error","id":"s"})",
                         R"({"code":"no_audio","event":"error","id":"j"})",
                     }));
}

TEST(Process, UnbuiltFamiliesFailAndJoinNeedsNoModel) {
  fixtures::TempDir dir;
  fs::create_directories(dir.path() / "whisper");
  fixtures::writeWav16(dir / "a.wav", {fixtures::sine(1.0, 16000, 300, 0.3f)}, 16000);
  ASSERT_TRUE(fixtures::ffmpeg("-i " + (dir / "a.wav") + " " + (dir / "b.mp3")));
  const std::string config =
      json({{"stt", {{{"family", "whisper"}, {"dir", dir / "whisper"}}, {{"family", "odd"}, {"dir", dir / "whisper"}}}},
            {"tts", {{{"family", "qwen3-tts"}, {"dir", dir / "none"}}}}})
          .dump();
  const json join = {{"op", "join"},
                     {"id", "j"},
                     {"out", dir / "o.m4a"},
                     {"parts", {{{"path", dir / "a.wav"}}, {{"pause", 0.25}}, {{"path", dir / "b.mp3"}}}}};
  auto o = run(SV_AUDIO_EXE, {"--config", config},
               {R"({"op":"warm","id":"w"})", R"({"op":"transcribe","id":"t","model":"odd","pcm":")" + pcm(3000) + "\"}",
                R"({"op":"speak","id":"s","text":"Hi","out":"/tmp/x.wav"})", join.dump(), R"({"op":"quit"})"});
  ASSERT_EQ(o.lines.size(), 5u);
  EXPECT_EQ(o.lines[1], R"({"code":"failed","event":"error","id":"w"})");
  EXPECT_EQ(o.lines[2], R"({"code":"missing_models","event":"error","id":"t"})");
  EXPECT_EQ(o.lines[3], R"({"code":"missing_models","event":"error","id":"s"})");
  const json done = json::parse(o.lines[4]);
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["path"], dir / "o.m4a");
  EXPECT_DOUBLE_EQ(done["sec"].get<double>(), (24000 + 6000 + 8400 + 24000) / 24000.0);
  EXPECT_GT(done["bytes"].get<int64_t>(), 1000);
  // The joined file plays: ffmpeg decodes it back to the expected length.
  ASSERT_TRUE(fixtures::ffmpeg("-i " + (dir / "o.m4a") + " -f s16le -ac 1 -ar 24000 " + (dir / "back.raw")));
  EXPECT_NEAR(static_cast<double>(fs::file_size(dir / "back.raw")) / 2, 62400.0, 2400.0);
}

TEST(Process, ScriptedModelsAnswerTranscribeSpeakAndProgress) {
  fixtures::TempDir dir;
  const std::string config = scriptedConfig(dir, R"({"texts":["hello","world","again"]})");
  auto o =
      run(SV_AUDIO_TESTHOST_EXE, {"--config", config},
          {R"({"op":"transcribe","id":"t","pcm":")" + pcm(960003) + "\"}",
           R"({"op":"speak","id":"s","text":"Hello there.","out":")" + (dir / "s.wav") + "\"}", R"({"op":"quit"})"});
  EXPECT_EQ(o.status, 0);
  ASSERT_EQ(o.lines.size(), 6u);
  // A flat signal is cut at the earliest quiet frame of each window.
  EXPECT_EQ(o.lines[1], R"({"done":432800,"event":"progress","id":"t","of":960003})");
  EXPECT_EQ(o.lines[2], R"({"done":865600,"event":"progress","id":"t","of":960003})");
  EXPECT_EQ(o.lines[3], R"({"done":960003,"event":"progress","id":"t","of":960003})");
  const json t = json::parse(o.lines[4]);
  EXPECT_EQ(t["text"], "hello world again");
  EXPECT_EQ(t["sec"], 960003 / 16000.0);
  const json s = json::parse(o.lines[5]);
  EXPECT_EQ(s["event"], "done");
  EXPECT_EQ(s["retries"], 0);
  EXPECT_TRUE(fs::exists(dir / "s.wav"));
}

TEST(Process, CancelEndOfInputAndQuitDraining) {
  fixtures::TempDir dir;
  const std::string config = scriptedConfig(dir, R"({"waitForCancel":true})");
  {
    Child child(SV_AUDIO_TESTHOST_EXE, {"--config", config});
    EXPECT_EQ(child.readLine(), kReady);
    child.send(R"({"op":"transcribe","id":"long","pcm":")" + pcm(1120002) + "\"}");
    child.send(R"({"op":"warm","id":"next"})");
    waitUntilHearingStarted(dir);
    child.send(R"({"op":"cancel","id":"long"})");
    // The window under way finishes (and reports progress); the next one is not started.
    EXPECT_EQ(child.readLine(), R"({"done":432800,"event":"progress","id":"long","of":1120002})");
    EXPECT_EQ(child.readLine(), R"({"code":"cancelled","event":"error","id":"long"})");
    EXPECT_EQ(child.readLine(), R"({"event":"done","id":"next","models":1})");  // queued behind: runs normally
    child.send(R"({"op":"quit"})");
    EXPECT_EQ(child.readLine(), std::nullopt);
    EXPECT_EQ(child.wait(), 0);
  }
  fs::remove(dir.path() / "stt" / "started");
  {
    // End of input while a request runs: exit 0 at once, without its event.
    Child child(SV_AUDIO_TESTHOST_EXE, {"--config", config});
    EXPECT_EQ(child.readLine(), kReady);
    child.send(R"({"op":"transcribe","id":"abandoned","pcm":")" + pcm(16000) + "\"}");
    waitUntilHearingStarted(dir);
    child.closeInput();
    EXPECT_EQ(child.readAll(), std::vector<std::string>{});
    EXPECT_EQ(child.wait(), 0);
  }
  // "quit" after queued requests: both end with their events first.
  const std::string quick = scriptedConfig(dir, R"({"texts":["ok"]})");
  auto o = run(SV_AUDIO_TESTHOST_EXE, {"--config", quick},
               {R"({"op":"cancel"})", R"({"op":"transcribe","id":"1","pcm":")" + pcm(16000) + "\"}",
                R"({"op":"warm","id":"2"})", R"({"op":"quit"})", R"({"op":"warm","id":"3"})"});
  ASSERT_EQ(o.lines.size(), 3u);
  EXPECT_EQ(json::parse(o.lines[1])["text"], "ok");
  EXPECT_EQ(o.lines[2], R"({"event":"done","id":"2","models":1})");
  EXPECT_EQ(o.status, 0);
}

// A parent that closes its end of the events while a request runs: the engine goes on with what
// is queued and ends as asked, not by SIGPIPE.
TEST(Process, AParentThatClosesTheEventsMidRequestEndsNothing) {
  fixtures::TempDir dir;
  const std::string config = scriptedConfig(dir, R"({"waitForCancel":true})");
  Child child(SV_AUDIO_TESTHOST_EXE, {"--config", config});
  EXPECT_EQ(child.readLine(), kReady);
  child.send(R"({"op":"transcribe","id":"long","pcm":")" + pcm(16000) + "\"}");
  waitUntilHearingStarted(dir);
  child.closeOutput();
  child.send(R"({"op":"cancel","id":"long"})");  // its error event meets the closed pipe
  child.send(R"({"op":"speak","id":"s","text":"Hello there.","out":")" + (dir / "s.wav") + "\"}");
  child.send(R"({"op":"quit"})");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(fs::exists(dir / "s.wav"));
}

namespace {

// The samples of a 16-bit mono WAV file after its 44-byte header.
std::vector<int16_t> wavSamples(const std::string& path) {
  std::ifstream wav(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() > 44 ? (bytes.size() - 44) / 2 : 0);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

}  // namespace

// A speech model folder in the public layout (random weights in every network, two reference
// voices) spoken through by the real engine: the model loads on first use, every take runs the
// whole road (codec encoder, speaker encoder, talker, code predictor, codec decoder), and the
// joined takes are written as a 24 kHz WAV file that changes with the text and the voice.
TEST(Process, SpeaksInTheReferenceVoiceFromAModelFolder) {
  fixtures::TempDir dir;
  qwen3tts::demo::DemoBundleOptions options;
  options.voiceSeconds = 0.25;
  qwen3tts::demo::writeDemoBundle(dir.path() / "tts", options);
  testparakeet::writeConvertedModel(dir.path() / "parakeet");
  const std::string config = json({{"stt", {{{"family", "parakeet"}, {"dir", dir / "parakeet"}}}},
                                   {"tts", {{{"family", "qwen3-tts"}, {"dir", dir / "tts"}}}}})
                                 .dump();
  auto speak = [&](const std::string& id, const std::string& text, const std::string& extra) {
    return R"({"op":"speak","id":")" + id + R"(","text":")" + text + "\"," + extra + R"("out":")" +
           (dir / (id + ".wav")) + "\"}";
  };
  auto o = run(SV_AUDIO_EXE, {"--config", config},
               {speak("s", "Hi there.", R"("voice":"woman-1",)"), speak("c", "Hi there.", R"("check":"parakeet",)"),
                speak("f", "Hi.", R"("lang":"xx",)"), speak("m", "Hi there.", R"("voice":"man-1",)"),
                speak("t", "Good morning to all of you.", R"("voice":"woman-1",)"), R"({"op":"quit"})"});
  EXPECT_EQ(o.status, 0);
  ASSERT_EQ(o.lines.size(), 6u);
  EXPECT_EQ(o.lines[0], kReady);
  for (size_t i : {1, 2, 4, 5}) {
    const json s = json::parse(o.lines[i]);
    ASSERT_EQ(s["event"], "done") << o.lines[i];
    EXPECT_GE(s["retries"].get<int>(), 0);
    EXPECT_LE(s["retries"].get<int>(), 3);
    EXPECT_GT(s["sec"].get<double>(), 0.0);
  }
  // A recogniser with random weights never transcribes the text back: every take is retried and
  // the best one kept.
  EXPECT_EQ(json::parse(o.lines[2])["retries"], 3);
  EXPECT_EQ(json::parse(o.lines[3])["code"], "unsupported_language");
  // Another voice or another text is other audio, and none of it is a constant.
  std::map<std::string, std::vector<int16_t>> audio;
  for (const char* id : {"s", "m", "t"}) {
    audio[id] = wavSamples(dir / (std::string(id) + ".wav"));
    const auto [low, high] = std::minmax_element(audio[id].begin(), audio[id].end());
    ASSERT_FALSE(audio[id].empty()) << id;
    EXPECT_GT(int(*high) - int(*low), 1000) << id;
  }
  EXPECT_NE(audio["s"], audio["m"]);
  EXPECT_NE(audio["s"], audio["t"]);
  EXPECT_NE(audio["m"], audio["t"]);
  // The WAV header names 24000 samples per second, mono, 16-bit.
  std::ifstream wav(dir / "s.wav", std::ios::binary);
  std::vector<char> header(44);
  ASSERT_TRUE(wav.read(header.data(), 44));
  uint32_t rate = 0;
  uint16_t channels = 0, bits = 0;
  std::memcpy(&channels, header.data() + 22, 2);
  std::memcpy(&rate, header.data() + 24, 4);
  std::memcpy(&bits, header.data() + 34, 2);
  EXPECT_EQ(rate, 24000u);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(bits, 16);
}

namespace {

// An espeak-ng recording of `sentences` sentences in `dir`, or empty when espeak-ng is missing.
std::string spokenRecording(const fixtures::TempDir& dir, int sentences) {
  std::string text;
  for (int i = 0; i < sentences; ++i) text += "The quick brown fox jumps over the lazy dog near the river bank. ";
  if (std::system(("espeak-ng -w " + (dir / "speech.wav") + " \"" + text + "\" >/dev/null 2>&1").c_str()) != 0)
    return "";
  return dir / "speech.wav";
}

struct Transcriptions {
  std::map<std::string, json> done;
  std::map<std::string, std::vector<json>> progress;
};

// Warms the one recogniser of `config`, then runs the requests (each with its "id"): the events
// after the warm-up, by request, checked for order.
Transcriptions transcribeThroughTheProcess(const std::string& config, const std::vector<json>& requests) {
  std::vector<std::string> lines = {R"({"op":"warm","id":"w"})"};
  for (const auto& r : requests) lines.push_back(r.dump());
  lines.push_back(R"({"op":"quit"})");
  auto o = run(SV_AUDIO_EXE, {"--config", config}, lines);
  Transcriptions t;
  EXPECT_EQ(o.status, 0);
  if (o.lines.size() < 2) {
    ADD_FAILURE() << "no events";
    return t;
  }
  EXPECT_EQ(o.lines[0], kReady);
  EXPECT_EQ(o.lines[1], R"({"event":"done","id":"w","models":1})");
  for (size_t i = 2; i < o.lines.size(); ++i) {
    const json e = json::parse(o.lines[i]);
    if (e["event"] == "progress") {
      EXPECT_EQ(t.done.count(e["id"]), 0u) << "progress after done";
      t.progress[e["id"]].push_back(e);
    } else {
      EXPECT_EQ(e["event"], "done") << o.lines[i];
      t.done[e["id"]] = e;
    }
  }
  EXPECT_EQ(t.done.size(), requests.size());
  for (const auto& [id, events] : t.progress) {
    for (size_t i = 1; i < events.size(); ++i)
      EXPECT_GT(events[i]["done"].get<int64_t>(), events[i - 1]["done"].get<int64_t>()) << id;
    EXPECT_EQ(events.back()["done"], events.back()["of"]) << id;
  }
  return t;
}

json transcribeRequest(const std::string& id, const std::string& in, const std::optional<std::string>& lang) {
  json r = {{"op", "transcribe"}, {"id", id}, {"in", in}};
  if (lang) r["lang"] = *lang;
  return r;
}

}  // namespace

TEST(Process, ParakeetTranscribesASpokenRecordingOnATinyConvertedModel) {
  fixtures::TempDir dir;
  const std::string speech = spokenRecording(dir, 18);
  if (speech.empty()) GTEST_SKIP() << "espeak-ng is not installed";
  testparakeet::writeConvertedModel(dir.path() / "parakeet");
  const std::string config =
      json({{"stt", {{{"family", "parakeet"}, {"dir", dir / "parakeet"}}}}, {"tts", json::array()}}).dump();
  auto t =
      transcribeThroughTheProcess(config, {transcribeRequest("a", speech, "en"), transcribeRequest("b", speech, "en")});
  ASSERT_EQ(t.done.size(), 2u);
  EXPECT_GT(t.done["a"]["sec"].get<double>(), 60.0);
  EXPECT_EQ(t.done["a"]["lang"], "en");
  EXPECT_FALSE(t.done["a"]["text"].get<std::string>().empty());  // random weights: whatever the model says
  EXPECT_EQ(t.done["a"]["text"], t.done["b"]["text"]);
  for (const char* id : {"a", "b"}) EXPECT_GE(t.progress[id].size(), 3u) << id;  // 30-s windows of over a minute
}

TEST(Process, WhisperTranscribesASpokenRecordingOnATinyConvertedModel) {
  fixtures::TempDir dir;
  const std::string speech = spokenRecording(dir, 10);
  if (speech.empty()) GTEST_SKIP() << "espeak-ng is not installed";
  testwhisper::writeConvertedModel(dir.path() / "whisper");
  const std::string config =
      json({{"stt", {{{"family", "whisper"}, {"dir", dir / "whisper"}}}}, {"tts", json::array()}}).dump();
  auto t = transcribeThroughTheProcess(
      config, {transcribeRequest("a", speech, std::nullopt), transcribeRequest("b", speech, std::nullopt),
               transcribeRequest("c", speech, "en"), transcribeRequest("d", speech, "german")});
  ASSERT_EQ(t.done.size(), 4u);
  EXPECT_GT(t.done["a"]["sec"].get<double>(), 30.0);
  // Without a language the recogniser detects one of its own; a given one is kept.
  ASSERT_TRUE(t.done["a"]["lang"].is_string()) << t.done["a"];
  EXPECT_TRUE(t.done["a"]["lang"] == "en" || t.done["a"]["lang"] == "de") << t.done["a"];
  EXPECT_EQ(t.done["c"]["lang"], "en");
  EXPECT_EQ(t.done["a"]["text"], t.done["b"]["text"]);
  EXPECT_EQ(t.done["a"]["lang"], t.done["b"]["lang"]);
  // "ge" is no language the model knows: it detects, and says what it heard.
  EXPECT_EQ(t.done["d"]["lang"], t.done["a"]["lang"]);
  EXPECT_EQ(t.done["d"]["text"], t.done["a"]["text"]);
}

namespace {

// A tiny model of every family in `dir`: the configuration that names them, Whisper first.
std::string everyFamily(const fixtures::TempDir& dir) {
  testwhisper::writeConvertedModel(dir.path() / "whisper");
  testparakeet::writeConvertedModel(dir.path() / "parakeet");
  qwen3tts::demo::DemoBundleOptions options;
  options.voiceSeconds = 0.25;
  qwen3tts::demo::writeDemoBundle(dir.path() / "tts", options);
  return json({{"stt",
                {{{"family", "whisper"}, {"dir", dir / "whisper"}},
                 {{"family", "parakeet"}, {"dir", dir / "parakeet"}}}},
               {"tts", {{{"family", "qwen3-tts"}, {"dir", dir / "tts"}}}}})
      .dump();
}

}  // namespace

// A first request can load for minutes: with --verbose each network says so as it starts loading.
// What is written names what this machine runs and no knob the engine's user cannot reach.
TEST(Process, VerboseNamesEveryNetworkAsItLoads) {
  fixtures::TempDir dir;
  const std::string config = everyFamily(dir);
  const fs::path log = dir.path() / "stderr";
  Child child(SV_AUDIO_EXE, {"--config", config, "--verbose"}, {}, {}, log);
  child.send(R"({"op":"warm","id":"w"})");
  child.send(R"({"op":"speak","id":"s","text":"Hi.","voice":"woman-1","out":")" + (dir / "s.wav") + "\"}");
  child.send(R"({"op":"quit"})");
  const auto lines = child.readAll();
  EXPECT_EQ(child.wait(), 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[2])["event"], "done") << lines[2];
  std::ifstream in(log);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (const std::string& network : std::vector<std::string>{
           "MelSpectrogram.mlmodelc from " + (dir / "whisper/MelSpectrogram.mlmodelc"),
           "AudioEncoder.mlmodelc from " + (dir / "whisper/AudioEncoder.mlmodelc"),
           "TextDecoder.mlmodelc from " + (dir / "whisper/TextDecoder.mlmodelc"),
           "encoder.mlmodelc from " + (dir / "parakeet/encoder.mlmodelc"),
           "decoder.mlmodelc from " + (dir / "parakeet/decoder.mlmodelc"),
           "joint.mlmodelc from " + (dir / "parakeet/joint.mlmodelc"),
           "talker and code predictor from " + (dir / "tts/talker"), "speaker encoder from " + (dir / "tts/talker"),
           "speech tokenizer decoder from " + (dir / "tts/tokenizer"),
           "speech tokenizer encoder from " + (dir / "tts/tokenizer")})
    EXPECT_NE(text.find("\nloading " + network + " ("), std::string::npos) << network << "\n" << text;
  for (const char* elsewhere : {"NeuralEngine", "GPU", "SamplingConfig", " error: "})
    EXPECT_EQ(text.find(elsewhere), std::string::npos) << elsewhere << " in\n" << text;
}

// Started without a wait policy the engine runs again under the passive one (the same process,
// whose start-up environment now holds it), so after a transcription its pool threads sleep while
// it waits for the next request.
TEST(Process, IdlePoolThreadsSleep) {
  fixtures::TempDir dir;
  testwhisper::writeConvertedModel(dir.path() / "whisper");
  fixtures::writeWav16(dir / "tone.wav", {fixtures::sine(2.0, 16000)}, 16000);
  const std::string config =
      json({{"stt", {{{"family", "whisper"}, {"dir", dir / "whisper"}}}}, {"tts", json::array()}}).dump();
  Child child(SV_AUDIO_EXE, {"--config", config}, {"OMP_WAIT_POLICY"});
  EXPECT_EQ(child.readLine(), kReady);
  EXPECT_EQ(testprocess::environmentVariable(child.pid(), "OMP_WAIT_POLICY"), "PASSIVE");
  child.send(transcribeRequest("a", dir / "tone.wav", "en").dump());
  for (auto line = child.readLine(); line && json::parse(*line)["event"] != "done"; line = child.readLine()) {
    ASSERT_NE(json::parse(*line)["event"], "error") << *line;
  }
  const long long used = testprocess::ticksUsedDuring(child.pid(), std::chrono::seconds(1));
  ASSERT_GE(used, 0);
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 10) << "clock ticks used in a second of idling";
}

// Successful requests on every family's road write nothing on standard error without --verbose.
TEST(Process, SuccessfulRequestsWriteNothingWithoutVerbose) {
  fixtures::TempDir dir;
  const std::string config = everyFamily(dir);
  const auto o = run(
      SV_AUDIO_EXE, {"--config", config},
      {json({{"op", "speak"}, {"id", "s"}, {"text", "Hi there."}, {"voice", "woman-1"}, {"out", dir / "s.wav"}}).dump(),
       json({{"op", "transcribe"}, {"id", "p"}, {"model", "parakeet"}, {"in", dir / "s.wav"}, {"lang", "en"}}).dump(),
       json({{"op", "transcribe"}, {"id", "w"}, {"model", "whisper"}, {"in", dir / "s.wav"}}).dump(),
       json({{"op", "join"}, {"id", "j"}, {"out", dir / "j.m4a"}, {"parts", {{{"path", dir / "s.wav"}}}}}).dump(),
       R"({"op":"quit"})"});
  EXPECT_EQ(o.status, 0);
  ASSERT_EQ(o.lines.size(), 5u);
  for (size_t i = 1; i < o.lines.size(); ++i) EXPECT_EQ(json::parse(o.lines[i])["event"], "done") << o.lines[i];
  EXPECT_EQ(o.error, "");
}

// A damaged file is decoded past its damage; without --verbose the decoder's line per damaged
// packet stays off and each request says once what was skipped, with the audio it cost.
TEST(Process, ADamagedFileIsToldOncePerRequest) {
  fixtures::TempDir dir;
  ASSERT_TRUE(fixtures::writeDamagedMp3(dir / "d.mp3"));
  ASSERT_TRUE(fixtures::writeCutM4a(dir / "cut.m4a"));
  const std::string config = scriptedConfig(dir, R"({"texts":["hi"]})");
  const std::vector<std::string> requests = {
      json({{"op", "transcribe"}, {"id", "t"}, {"in", dir / "d.mp3"}}).dump(),
      json({{"op", "join"},
            {"id", "j"},
            {"out", dir / "j.m4a"},
            {"parts", {{{"path", dir / "d.mp3"}}, {{"pause", 0.5}}, {{"path", dir / "cut.m4a"}}}}})
          .dump(),
      R"({"op":"quit"})"};
  const auto quiet = run(SV_AUDIO_TESTHOST_EXE, {"--config", config}, requests);
  ASSERT_EQ(quiet.lines.size(), 3u);
  const json transcribed = json::parse(quiet.lines[1]);
  EXPECT_EQ(transcribed["event"], "done");
  EXPECT_NEAR(transcribed["sec"].get<double>(), 27.9, 0.3);
  EXPECT_EQ(json::parse(quiet.lines[2])["event"], "done");
  // The paths hold no character a pattern treats as special but the dots.
  const auto path = [&](const char* name) { return std::regex_replace(dir / name, std::regex("\\."), "\\."); };
  const std::string mp3 = path("d.mp3"), m4a = path("cut.m4a");
  const std::regex said("com\\.cantoral\\[Engine\\] notice: transcribe: " + mp3 +
                        ": [0-9]+ damaged packets skipped, 2\\.[0-9] s of audio not decoded\n"
                        "com\\.cantoral\\[Engine\\] notice: join: " +
                        mp3 + ": [0-9]+ damaged packets skipped, 2\\.[0-9] s of audio not decoded; " + m4a +
                        ": 1 damaged packet skipped, 20\\.[0-9] s of audio not decoded\n");
  EXPECT_TRUE(std::regex_match(quiet.error, said)) << quiet.error;

  const auto verbose = run(SV_AUDIO_TESTHOST_EXE, {"--config", config, "--verbose"}, requests);
  EXPECT_NE(verbose.error.find("Header missing"), std::string::npos) << verbose.error;
}
