/*
 * Drives the audio engine one JSON request at a time and checks the events it answers with, the
 * files it writes and what its models were asked to do. The models are scripted: a JSON script in
 * each model's folder sets what it says or hears, and the model logs its calls in calls.log there,
 * which the tests read back. A request is decoded from text, handled, and its events are collected
 * through the process-wide event sink. The cancel flag is process-wide too, so requests run one
 * after another. The tests cover transcription, speech, joining, then loading, unloading and
 * cancelling.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "AudioCommon/AudioFileLoader.h"
#include "sv-audio/Engine/CancelFlag.h"
#include "sv-audio/Engine/Engine.h"
#include "sv-audio/Engine/Events.h"
#include "sv-audio/Engine/Media.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/sv-audio/TestModels.h"

namespace svaudio {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// An engine over scripted models in a temporary folder; run() gives the events of one request.
class Harness {
 public:
  // Each hearing family gets its own folder and log, but they all follow the same script. The
  // engine is not built here, so a test can still edit config before its first request.
  explicit Harness(const std::string& hearing = "{}", const std::string& speaking = "{}",
                   std::vector<std::string> sttFamilies = {"whisper"}) {
    for (const auto& family : sttFamilies) {
      const fs::path d = dir.path() / ("stt-" + family);
      testmodels::writeHearingScript(d, hearing);
      config.stt.push_back({family, d.string()});
    }
    testmodels::writeSpeakingScript(dir.path() / "tts", speaking);
    config.tts.push_back({"qwen3-tts", (dir.path() / "tts").string()});
  }
  // Built on first use and then kept, so models loaded by one request are still there for the next
  // one of the same harness.
  Engine& engine() {
    if (!engine_) engine_ = std::make_unique<Engine>(config, testmodels::families());
    return *engine_;
  }
  // The request goes through its text form, as decode takes it. The sink refers to the local
  // vector, so it is cleared before returning; left in place, a later event would write to a dead
  // object. The decoded result is dereferenced unchecked, so a request must be decodable.
  std::vector<json> run(const json& request) {
    std::vector<json> events;
    setEventSink([&](const std::string& line) { events.push_back(json::parse(line)); });
    engine().handle(*Request::decode(request.dump()));
    setEventSink({});
    return events;
  }
  // Needs at least one event, since back() on an empty vector is undefined. Progress events before
  // the final one are dropped.
  json last(const json& request) { return run(request).back(); }
  // Reads the whole log since the harness was made, over all its requests. A folder with no log
  // yet gives an empty list.
  std::vector<json> calls(const std::string& folder) {
    std::vector<json> out;
    std::ifstream f(dir.path() / folder / "calls.log");
    for (std::string line; std::getline(f, line);) out.push_back(json::parse(line));
    return out;
  }
  // The log also holds entries for model loads; only those with "samples" are audio the model was
  // given.
  std::vector<json> hearCalls(const std::string& family = "whisper") {
    std::vector<json> out;
    for (auto& c : calls("stt-" + family))
      if (c.contains("samples")) out.push_back(c);
    return out;
  }

  // Declared before engine_, so it is destroyed after it: the engine goes while its model folders
  // still exist.
  fixtures::TempDir dir;
  EngineConfig config;

 private:
  std::unique_ptr<Engine> engine_;
};

// Base64 of 16-bit little-endian samples, all of one value: 1000 is 0x03E8, so the bytes are E8
// 03. With oddByte, half a sample is left hanging at the end.
std::string pcmBase64(size_t samples, int16_t value = 1000, bool oddByte = false) {
  std::string bytes;
  for (size_t i = 0; i < samples; ++i) {
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>((value >> 8) & 0xFF));
  }
  if (oddByte) bytes.push_back('\x7F');
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes make 24 bits, read as four 6-bit indexes from the top. E8 03 E8 gives 58, 0, 15,
  // 40, which is "6APo".
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(alphabet[(v >> (6 * k)) & 63]);
  }
  // One byte left over gives two characters and "==", two bytes give three and "=". 1600 samples
  // are 3200 bytes, which leaves two; 1599 samples are 3198 bytes, which leaves none.
  if (bytes.size() - i == 1) {
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::vector<float> readWav(const std::string& path) {
  return audio::AudioFileLoader::loadWAV(path, audio::AudioChannelSelection::mixAll()).first;
}

}  // namespace

TEST(Transcribe, InputsAndTheShortestAudio) {
  Harness h(R"({"texts":["hello"]})");
  // At 16 kHz the shortest audio taken is 1600 samples, 0.1 s; this is one sample less.
  auto e = h.last({{"op", "transcribe"}, {"id", "a"}, {"pcm", pcmBase64(1599)}});
  EXPECT_EQ(e, json({{"event", "error"}, {"id", "a"}, {"code", "no_audio"}}));
  // 3201 bytes still count as 1600 samples: the odd byte is dropped, not refused. The request has
  // no id, so the answer carries an empty one.
  e = h.last({{"op", "transcribe"}, {"pcm", pcmBase64(1600, 1000, true)}});
  EXPECT_EQ(e["event"], "done");
  EXPECT_EQ(e["id"], "");
  EXPECT_EQ(e["text"], "hello");
  EXPECT_EQ(e["sec"], 0.1);
  EXPECT_TRUE(e["lang"].is_null());
  EXPECT_TRUE(e["ms"].is_number_integer());
  EXPECT_EQ(h.hearCalls().back()["samples"], 1600);

  fixtures::writeWav16(h.dir / "in.wav", {std::vector<float>(32000, 0.1f)}, 8000);
  // The file wins over "pcm", whose bad base64 then does not matter.
  e = h.last({{"op", "transcribe"}, {"pcm", "not base64!"}, {"in", h.dir / "in.wav"}});
  EXPECT_EQ(e["event"], "done");
  EXPECT_EQ(e["sec"], 4.0);  // 8 kHz file brought to 16 kHz
  // Samples that cannot be decoded and samples not given are both no audio, while a file that
  // cannot be opened is a failure.
  EXPECT_EQ(h.last({{"op", "transcribe"}, {"pcm", "@@@@"}})["code"], "no_audio");
  EXPECT_EQ(h.last({{"op", "transcribe"}})["code"], "no_audio");
  EXPECT_EQ(h.last({{"op", "transcribe"}, {"in", h.dir / "none.wav"}})["code"], "failed");
}

TEST(Transcribe, WindowsAndProgress) {
  Harness h(R"({"texts":["one","two","three"]})");
  // 45 s: two windows, no progress.
  auto events = h.run({{"op", "transcribe"}, {"id", "w"}, {"pcm", pcmBase64(720000)}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["text"], "one two");
  auto calls = h.hearCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The cut falls at 27.05 s, which leaves 17.95 s for the second window; together they hold every
  // sample once.
  EXPECT_EQ(calls[0]["samples"], 432800);  // flat signal: the earliest quiet frame
  EXPECT_EQ(calls[1]["samples"], 720000 - 432800);

  Harness exact(R"({"texts":["x"]})");
  // Exactly 60 s reports no progress; one sample more does, with an event after each window.
  EXPECT_EQ(exact.run({{"op", "transcribe"}, {"pcm", pcmBase64(960000)}}).size(), 1u);
  events = exact.run({{"op", "transcribe"}, {"id", "p"}, {"pcm", pcmBase64(960001)}});
  // The log runs on over both requests of this harness, so the first one's calls are taken off.
  const size_t windows = exact.hearCalls().size() - 3;  // the first request used three windows
  ASSERT_EQ(events.size(), windows + 1);
  for (size_t i = 0; i < windows; ++i) {
    EXPECT_EQ(events[i]["event"], "progress");
    EXPECT_EQ(events[i]["id"], "p");
    EXPECT_EQ(events[i]["of"], 960001);
  }
  // The last window's progress reaches the full length before "done" follows.
  EXPECT_EQ(events[windows - 1]["done"], 960001);
  EXPECT_EQ(events.back()["event"], "done");
}

TEST(Transcribe, LanguageHandlingAndJoining) {
  {
    Harness h(R"({"texts":["a"],"lang":"de"})");
    // The language asked for is lower-cased and cut to its first part, and it wins over the "de"
    // the model would report.
    auto e = h.last({{"op", "transcribe"}, {"lang", "PT-br"}, {"pcm", pcmBase64(16000)}});
    EXPECT_EQ(e["lang"], "pt");
    EXPECT_EQ(h.hearCalls()[0]["lang"], "pt");
    // An empty language counts as none: the model is given null, and its own finding is the
    // answer.
    e = h.last({{"op", "transcribe"}, {"lang", ""}, {"pcm", pcmBase64(16000)}});
    EXPECT_EQ(e["lang"], "de");
    EXPECT_TRUE(h.hearCalls()[1]["lang"].is_null());
  }
  {
    // A code the recogniser does not know is not passed on as one: it detects, and the answer
    // names what it heard. One that takes no language is given none that is no language.
    const struct {
      const char* script;
      const char* lang;
      // What the model was given, then what the event names; null stands for no language in both.
      json given, answered;
    } cases[] = {
        {R"({"texts":["a"],"lang":"de","languages":["de","en"]})", "german", nullptr, "de"},
        {R"({"texts":["a"],"lang":"de","languages":["de","en"]})", "EN-gb", "en", "en"},
        {R"({"texts":["a"]})", "zz", nullptr, nullptr},
        {R"({"texts":["a"]})", "fr", "fr", "fr"},
    };
    for (const auto& c : cases) {
      Harness h(c.script);
      const auto e = h.last({{"op", "transcribe"}, {"lang", c.lang}, {"pcm", pcmBase64(16000)}});
      EXPECT_EQ(e["lang"], c.answered) << c.script << " " << c.lang;
      EXPECT_EQ(h.hearCalls()[0]["lang"], c.given) << c.script << " " << c.lang;
    }
  }
  {
    Harness h(R"({"texts":["\u3053\u3093", "  \n ", "\u306b\u3061"],"lang":"ja"})");
    // 75 s make three windows, one for each scripted text.
    auto e = h.last({{"op", "transcribe"}, {"pcm", pcmBase64(16000 * 75)}});
    EXPECT_EQ(e["text"], "\u3053\u3093\u306b\u3061");  // no separators, the blank window adds none
    EXPECT_EQ(e["lang"], "ja");
    const auto calls = h.hearCalls();
    // The first window is heard without a language; what it finds is handed to the next one, so a
    // recording does not change language between windows.
    EXPECT_TRUE(calls[0]["lang"].is_null());
    EXPECT_EQ(calls[1]["lang"], "ja");
  }
  {
    Harness h(R"({"texts":[" first ", "", "second"]})");
    auto e = h.last({{"op", "transcribe"}, {"pcm", pcmBase64(16000 * 75)}});
    // Texts are trimmed, the blank one is skipped, and one space joins the rest.
    EXPECT_EQ(e["text"], "first second");
    EXPECT_TRUE(e["lang"].is_null());
  }
}

TEST(Transcribe, ModelSelectionAndFailures) {
  Harness h(R"({"fail":true})", "{}", {"parakeet", "whisper"});
  EXPECT_EQ(h.last({{"op", "transcribe"}, {"pcm", pcmBase64(16000)}})["code"], "failed");
  // Family names are matched by case: "Whisper" is not the configured "whisper".
  EXPECT_EQ(h.last({{"op", "transcribe"}, {"model", "Whisper"}, {"pcm", pcmBase64(16000)}})["code"], "missing_models");
  h.config.stt.clear();
  Harness none;
  none.config.stt.clear();
  EXPECT_EQ(none.last({{"op", "transcribe"}, {"pcm", pcmBase64(16000)}})["code"], "missing_models");
  Harness broken(R"({"loadFail":true})");
  EXPECT_EQ(broken.last({{"op", "transcribe"}, {"pcm", pcmBase64(16000)}})["code"], "failed");
  // A model that failed to load is not kept in the cache.
  EXPECT_EQ(broken.engine().loadedHearing(), 0u);
}

TEST(Speak, RequiredInputsAndLanguages) {
  Harness h;
  EXPECT_EQ(h.last({{"op", "speak"}, {"out", h.dir / "o.wav"}})["code"], "no_audio");
  EXPECT_EQ(h.last({{"op", "speak"}, {"text", ""}, {"out", h.dir / "o.wav"}})["code"], "no_audio");
  EXPECT_EQ(h.last({{"op", "speak"}, {"text", "Hello"}})["code"], "no_audio");
  EXPECT_EQ(h.engine().loadedSpeaking(), 0u);  // refused before any model is loaded
  // An empty language is refused here, whereas a request without one, further down, is spoken in
  // English.
  EXPECT_EQ(h.last({{"op", "speak"}, {"text", "Hello"}, {"lang", ""}, {"out", h.dir / "o.wav"}})["code"],
            "unsupported_language");
  EXPECT_EQ(h.last({{"op", "speak"}, {"text", "Hello"}, {"lang", "xx"}, {"out", h.dir / "o.wav"}})["code"],
            "unsupported_language");
  EXPECT_FALSE(fs::exists(h.dir / "o.wav"));
  auto e = h.last({{"op", "speak"}, {"id", "s"}, {"text", "Hello world"}, {"out", h.dir / "o.wav"}});
  EXPECT_EQ(e["event"], "done");
  EXPECT_EQ(e["path"], h.dir / "o.wav");
  EXPECT_EQ(e["retries"], 0);
  const auto calls = h.calls("tts");
  EXPECT_EQ(calls.back()["language"], "english");
  EXPECT_EQ(calls.back()["seed"], 1234);
  EXPECT_EQ(calls.back()["refText"], "Hello there.");
  EXPECT_EQ(calls.back()["refSamples"], 24000);
  e = h.last({{"op", "speak"}, {"text", "Hola"}, {"lang", "ES-mx"}, {"out", h.dir / "o.wav"}});
  EXPECT_EQ(h.calls("tts").back()["language"], "spanish");
}

TEST(Speak, TakesAreJudgedByRateSeedsAndRetries) {
  struct Case {
    const char* script;
    const char* lang;
    const char* text;
    int retries;
    // Seeds step by 7919 from 1234. Retries count the rejected takes, so three rejections give 3
    // although only three takes were made. The same 15 characters per second passes in English and
    // fails in Korean.
    std::vector<uint64_t> seeds;
  } cases[] = {
      {R"({"cps":[10]})", "en", "abcde fghij", 0, {1234}},
      {R"({"cps":[2.5,15,10]})", "en", "abcde fghij", 1, {1234, 9153}},
      {R"({"cps":[15,15,15]})", "ko", "abcde fghij", 3, {1234, 9153, 17072}},
      {R"({"cps":[1.2,15,15],"silence":0})", "ja", "abcdef ghijkl", 0, {1234}},  // exactly 1.2 per second
      {R"({"cps":[100,100,100]})", "en", "abcde fghij", 3, {1234, 9153, 17072}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Harness h("{}", c.script);
    auto e = h.last({{"op", "speak"}, {"text", c.text}, {"lang", c.lang}, {"out", h.dir / "o.wav"}});
    EXPECT_EQ(e["event"], "done");
    EXPECT_EQ(e["retries"], c.retries);
    std::vector<uint64_t> seeds;
    for (const auto& call : h.calls("tts")) seeds.push_back(call["seed"]);
    EXPECT_EQ(seeds, c.seeds);
  }
  // All three rejected with equal error: the first take is used.
  Harness h("{}", R"({"cps":[100,50,60],"silence":0})");
  // The later takes would last 0.2 s and about 0.17 s, so 0.1 s shows that the first was kept.
  auto e = h.last({{"op", "speak"}, {"text", "abcde fghij"}, {"out", h.dir / "o.wav"}});
  EXPECT_EQ(e["sec"], 0.1);  // 10 characters at 100 per second
}

TEST(Speak, CheckerScoresTakesByCharacterError) {
  Harness h(R"({"texts":["hellp", "something else", "hello"]})", R"({"cps":[10]})");
  auto e = h.last({{"op", "speak"}, {"text", "Hello"}, {"check", "whisper"}, {"out", h.dir / "o.wav"}});
  EXPECT_EQ(e["retries"], 0);  // one letter of five wrong: 0.2, accepted
  auto calls = h.hearCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["lang"], "en");
  // Five characters at 10 per second are 12000 samples, plus a 480-sample margin on each side:
  // 12960 at 24 kHz, 8640 at 16 kHz.
  EXPECT_EQ(calls[0]["samples"], (24000 / 2 + 960) * 2 / 3);  // trimmed take at 16 kHz
  // The script goes on where the first request left it, at its second text.
  e = h.last({{"op", "speak"}, {"text", "Hello"}, {"check", "whisper"}, {"out", h.dir / "o.wav"}});
  EXPECT_EQ(e["retries"], 1);  // "something else" rejected, then "hello"

  Harness unchecked(R"({"texts":["zzz"]})");
  // The checker named is not configured, so the take is accepted unheard; the other hearing model
  // is not used in its place.
  e = unchecked.last({{"op", "speak"}, {"text", "Hello"}, {"check", "parakeet"}, {"out", unchecked.dir / "o.wav"}});
  EXPECT_EQ(e["retries"], 0);
  EXPECT_TRUE(unchecked.hearCalls().empty());
  Harness failing(R"({"fail":true})");
  EXPECT_EQ(
      failing.last({{"op", "speak"}, {"text", "Hello"}, {"check", "whisper"}, {"out", failing.dir / "o.wav"}})["code"],
      "failed");
}

TEST(Speak, JoinsChunksWithGapsAndLevelsTheOutput) {
  Harness h("{}", R"({"cps":[10],"silence":0.5})");
  const std::string first = "A" + std::string(149, 'a') + ".", second = "B" + std::string(69, 'b') + ".";
  auto e = h.last({{"op", "speak"}, {"text", first + " " + second}, {"out", h.dir / "o.wav"}});
  ASSERT_EQ(e["event"], "done");
  // Each take: its voiced part plus 20 ms margins; 5280 zeros between them.
  const size_t take1 = 151 * 2400 + 960, take2 = 71 * 2400 + 960;
  EXPECT_DOUBLE_EQ(e["sec"].get<double>(), static_cast<double>(take1 + 5280 + take2) / 24000);
  const auto wav = readWav(h.dir / "o.wav");
  ASSERT_EQ(wav.size(), take1 + 5280 + take2);
  // Looks at every 50th sample, from 480 into the gap to the end of the second take's leading
  // margin.
  for (size_t i = take1 + 480; i < take1 + 5280 + 480; i += 50) ASSERT_EQ(wav[i], 0.0f) << i;
  EXPECT_NEAR(fixtures::rms(wav), 0.1, 0.003);

  Harness empty("{}", R"({"empty":true})");
  EXPECT_EQ(empty.last({{"op", "speak"}, {"text", "Hello"}, {"out", empty.dir / "o.wav"}})["code"], "no_audio");
  EXPECT_FALSE(fs::exists(empty.dir / "o.wav"));
  // An empty take is tried again like a rejected one, three takes in all, before the request gives
  // up.
  EXPECT_EQ(empty.calls("tts").size(), 3u);
}

TEST(Join, PartsPausesGapsAndFades) {
  Harness h;
  fixtures::writeWav16(h.dir / "a.wav", {fixtures::sine(1.0, 24000, 300, 0.5f)}, 24000);
  fixtures::writeWav16(h.dir / "b.wav",
                       {fixtures::sine(0.5, 48000, 300, 0.05f), fixtures::sine(0.5, 48000, 300, 0.05f)}, 48000);
  const std::string a = h.dir / "a.wav", b = h.dir / "b.wav", out = h.dir / "o.m4a";
  struct Case {
    json parts;
    // Expected length at 24 kHz. A gap of 8400 samples, 0.35 s, goes before an audio part that has
    // anything ahead of it, even a pause; a pause itself gets none. Pauses are held between 0 and
    // 10 s, so -3 and 25 give 240000. A part with both keys is a pause and its path is not opened;
    // an empty part adds nothing.
    size_t samples;
  } cases[] = {
      {json::array({{{"path", a}}}), 24000},
      {json::array({{{"path", a}}, {{"path", b}}}), 24000 + 8400 + 12000},
      {json::array({{{"pause", 1.5}}, {{"path", a}}}), 36000 + 8400 + 24000},
      {json::array({{{"path", a}}, {{"pause", 0.5}}, {{"path", b}}}), 24000 + 12000 + 8400 + 12000},
      {json::array({{{"pause", -3}}, {{"pause", 25}}}), 240000},
      {json::array({{{"pause", 1}, {"path", h.dir / "never-read.wav"}}, json::object()}), 24000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts.dump());
    auto e = h.last({{"op", "join"}, {"id", "j"}, {"out", out}, {"parts", c.parts}});
    ASSERT_EQ(e["event"], "done");
    EXPECT_DOUBLE_EQ(e["sec"].get<double>(), static_cast<double>(c.samples) / 24000);
    EXPECT_EQ(e["path"], out);
    EXPECT_EQ(e["bytes"], static_cast<int64_t>(fs::file_size(out)));
  }
  // The written file decodes back: levelled parts, faded ends.
  h.last({{"op", "join"}, {"out", out}, {"parts", json::array({{{"path", b}}, {{"path", a}}})}});
  const auto back = decodeMono(out, 24000, 100);
  // The length is only checked to within 0.1 s, because the file went through a lossy encoder.
  EXPECT_NEAR(static_cast<double>(back.size()), 12000 + 8400 + 24000, 2400);
  // The ranges stay inside each part, clear of the gap and the faded ends: the first covers 0 to
  // 12000, the second 20400 to 44400.
  EXPECT_NEAR(fixtures::rms(back, 1200, 10000), 0.1, 0.01);  // the quiet file was raised
  EXPECT_NEAR(fixtures::rms(back, 22000, 42000), 0.1, 0.01);
}

TEST(Join, RefusalsAndDecoderErrors) {
  Harness h;
  fixtures::writeWav16(h.dir / "a.wav", {std::vector<float>(700, 0.2f)}, 24000);
  EXPECT_EQ(h.last({{"op", "join"}, {"parts", json::array({{{"pause", 1}}})}})["code"], "no_audio");
  EXPECT_EQ(h.last({{"op", "join"}, {"out", h.dir / "o.m4a"}})["code"], "no_audio");
  EXPECT_EQ(h.last({{"op", "join"}, {"out", h.dir / "o.m4a"}, {"parts", json::array()}})["code"], "no_audio");
  // A video without a sound track: it can be read but has no audio, unlike the junk file below,
  // which cannot be decoded.
  ASSERT_TRUE(fixtures::ffmpeg("-f lavfi -i testsrc=d=1:s=64x48:r=10 -c:v mpeg4 " + (h.dir / "silent.mp4")));
  EXPECT_EQ(h.last({{"op", "join"},
                    {"out", h.dir / "o.m4a"},
                    {"parts", json::array({{{"path", h.dir / "silent.mp4"}}})}})["code"],
            "no_audio");
  fixtures::writeBytes(h.dir / "junk.mp3", std::vector<unsigned char>(500, 0x11));
  EXPECT_EQ(h.last({{"op", "join"},
                    {"out", h.dir / "o.m4a"},
                    {"parts", json::array({{{"path", h.dir / "a.wav"}}, {{"path", h.dir / "junk.mp3"}}})}})["code"],
            "failed");
  // One bad part fails the whole join, and the good part before it leaves no file behind.
  EXPECT_FALSE(fs::exists(h.dir / "o.m4a"));
  auto e = h.last({{"op", "join"}, {"out", h.dir / "o.m4a"}, {"parts", json::array({{{"path", h.dir / "a.wav"}}})}});
  EXPECT_DOUBLE_EQ(e["sec"].get<double>(), 700.0 / 24000);
}

TEST(Lifecycle, WarmUnloadAndTheModelCaches) {
  Harness h("{}", "{}", {"whisper", "parakeet"});
  h.config.stt.push_back(h.config.stt[0]);  // a duplicate family
  // "models" counts the configured hearing entries, the duplicate included, while the cache holds
  // one model per family.
  EXPECT_EQ(h.last({{"op", "warm"}, {"id", "w"}}), json({{"event", "done"}, {"id", "w"}, {"models", 3}}));
  EXPECT_EQ(h.engine().loadedHearing(), 2u);
  h.last({{"op", "warm"}});
  EXPECT_EQ(h.calls("stt-whisper").size(), 1u);  // loaded once
  EXPECT_EQ(h.last({{"op", "unload"}, {"what", "tts"}}), json({{"event", "done"}, {"id", ""}}));
  EXPECT_EQ(h.engine().loadedHearing(), 2u);
  // A null "what" is answered as done but leaves the hearing models loaded.
  EXPECT_EQ(h.last({{"op", "unload"}, {"what", nullptr}}), json({{"event", "done"}, {"id", ""}}));
  EXPECT_EQ(h.engine().loadedHearing(), 2u);
  h.last({{"op", "unload"}, {"what", "stt"}});
  EXPECT_EQ(h.engine().loadedHearing(), 0u);
  h.last({{"op", "transcribe"}, {"pcm", pcmBase64(16000)}});
  size_t loads = 0;
  for (const auto& call : h.calls("stt-whisper")) loads += call.contains("load");
  EXPECT_EQ(loads, 2u);  // loaded again after the unload

  Harness empty;
  empty.config.stt.clear();
  EXPECT_EQ(empty.last({{"op", "warm"}})["models"], 0);
  // Operation names are matched by case too, and an unknown one is answered with "no_audio".
  EXPECT_EQ(empty.last({{"op", "Transcribe"}})["code"], "no_audio");
  EXPECT_EQ(empty.last({{"op", "dance"}, {"id", "d"}}), json({{"event", "error"}, {"id", "d"}, {"code", "no_audio"}}));
}

TEST(Lifecycle, CancelStopsARunningRequestAtItsNextWindow) {
  Harness h(R"({"waitForCancel":true,"texts":["x"]})");
  cancelFlag().cancel();  // a cancel before the request is cleared when it starts
  std::vector<json> events;
  std::thread runner([&] { events = h.run({{"op", "transcribe"}, {"id", "c"}, {"pcm", pcmBase64(16000 * 70)}}); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The request clears the flag when it starts, so a cancel sent too early would be lost. The
  // "started" file shows that the model is already at work; the 20 s limit keeps a failed start
  // from waiting here for ever.
  while (!fs::exists(h.dir.path() / "stt-whisper" / "started") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancelFlag().cancel();
  // The other thread fills events, so they are read only after the join.
  runner.join();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), json({{"event", "error"}, {"id", "c"}, {"code", "cancelled"}}));
  // 70 s would take three windows; only the first was heard.
  EXPECT_EQ(h.hearCalls().size(), 1u);
  // The flag outlives this test, so it is left clear for whatever runs next in the process.
  cancelFlag().reset();
}

}  // namespace svaudio
