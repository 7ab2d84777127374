/*
 * Models that act out a script instead of running inference. The script is read once when a model
 * is built, so a test has to write it before loading and later edits have no effect on that model.
 * Each call is logged to the model folder before its scripted outcome is played, which lets a test
 * in another process follow what was asked. Recognition answers with listed texts, while synthesis
 * returns a tone whose length depends on the text and on the take worked out from the seed.
 */
#include "tests/sv-audio/TestModels.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/WAVWriter.h"
#include "Platform/Text/UnicodeScalars.h"
#include "sv-audio/Engine/CancelFlag.h"
#include "sv-audio/Engine/ReferenceVoices.h"

namespace fs = std::filesystem;

namespace testmodels {
namespace {

// A script that cannot be opened gives an empty object, not null, because value() throws on
// anything but an object; the models then run on their defaults. Malformed JSON throws out of the
// load.
nlohmann::json readScript(const fs::path& dir) {
  std::ifstream f(dir / "script.json");
  if (!f) return nlohmann::json::object();
  return nlohmann::json::parse(f);
}

void logCall(const fs::path& dir, const nlohmann::json& call) {
  // The temporary stream is closed at the end of the statement, so the line can be read by others
  // before the model goes on.
  std::ofstream(dir / "calls.log", std::ios::app) << call.dump() << "\n";
}

class ScriptedHearing : public svaudio::Hearing {
 public:
  ScriptedHearing(fs::path dir, nlohmann::json script) : dir_(std::move(dir)), script_(std::move(script)) {}

  svaudio::Heard hear(const std::vector<float>& samples, const std::optional<std::string>& lang) override {
    logCall(dir_, {{"samples", samples.size()}, {"lang", lang ? nlohmann::json(*lang) : nlohmann::json(nullptr)}});
    // Written before the wait below, so a test can watch for this file and cancel while
    // recognition is in progress.
    std::ofstream(dir_ / "started") << "1";
    if (script_.value("waitForCancel", false)) {
      // The wait ends after 20 s even if no cancel comes, so a broken test cannot hang. A cancel
      // only ends the wait; the call still returns its text, and noticing the cancel is left to
      // the caller.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!svaudio::cancelFlag().isCancelled() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Comes after the log line, so a failed call is recorded, but before the counter, so it uses
    // up no text.
    if (script_.value("fail", false)) throw std::runtime_error("scripted recognition failure");
    std::string text;
    if (script_.contains("texts") && !script_["texts"].empty()) {
      const auto& texts = script_["texts"];
      // With two texts, calls 0, 1 and 2 get texts 0, 1 and 1. The check for an empty list above
      // keeps size() - 1 from wrapping around.
      text = texts[std::min(calls_, texts.size() - 1)].get<std::string>();
    }
    ++calls_;
    std::optional<std::string> detected;
    if (script_.contains("lang")) detected = script_["lang"].get<std::string>();
    // A language passed by the caller wins over the scripted one; with neither, the result has
    // none.
    return {text, lang ? lang : detected};
  }
  double window() const override { return script_.value("window", 30.0); }
  std::vector<std::string> languages() const override { return script_.value("languages", std::vector<std::string>{}); }

 private:
  fs::path dir_;
  nlohmann::json script_;
  size_t calls_ = 0;
};

class ScriptedSpeaking : public svaudio::Speaking {
 public:
  ScriptedSpeaking(fs::path dir, nlohmann::json script)
      : dir_(std::move(dir)), script_(std::move(script)), voices_(dir_ / "voices") {}

  svaudio::ReferenceVoice ref(const std::string& name) override { return voices_.ref(name); }
  void seed(uint64_t seed) override { seed_ = seed; }
  std::vector<float> synthesize(const svaudio::SynthesisInput& input) override {
    logCall(dir_, {{"seed", seed_},
                   {"language", input.language},
                   {"text", input.text},
                   {"refText", input.referenceText},
                   {"refSamples", input.referenceAudio->size()}});
    // The call is already logged here, so takes that come back empty can still be counted.
    if (script_.value("empty", false)) return {};
    // Recovers the take number from the seed set beforehand: 1234 gives 0, 9153 gives 1 and 17072
    // gives 2. A smaller seed wraps around to a huge number and so gets the last rate.
    const uint64_t take = (seed_ - 1234) / 7919;
    std::vector<double> cps = script_.value("cps", std::vector<double>{10});
    const double rate = cps[std::min<size_t>(take, cps.size() - 1)];
    // Counts Unicode scalars, so punctuation counts, and so does a combining mark.
    size_t letters = 0;
    for (char32_t c : platform::text::scalars(input.text))
      if (!platform::text::isWhiteSpace(c)) ++letters;
    // Twelve characters at 10 per second make 1.2 s, or 28800 samples; the default silence adds
    // 2400 on each side.
    const size_t voiced = static_cast<size_t>(std::llround(24000.0 * static_cast<double>(letters) / rate));
    const size_t quiet = static_cast<size_t>(24000 * script_.value("silence", 0.1));
    std::vector<float> out(quiet, 0.0f);
    for (size_t i = 0; i < voiced; ++i)
      out.push_back(0.3f * static_cast<float>(std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / 24000)));
    out.insert(out.end(), quiet, 0.0f);
    return out;
  }

 private:
  fs::path dir_;
  nlohmann::json script_;
  svaudio::ReferenceVoices voices_;
  uint64_t seed_ = 0;
};

// Replaces an existing file, so a folder can be given a new script for its next load.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::shared_ptr<svaudio::Hearing> buildHearing(const fs::path& dir) {
  nlohmann::json script = readScript(dir);
  // Checked before the log line, so "load" appears in the log only for loads that succeed.
  if (script.value("loadFail", false))
    throw audio::AudioModelError::modelLoadFailed(dir.filename().string(), "Download failed");
  logCall(dir, {{"load", true}});
  return std::make_shared<ScriptedHearing>(dir, script);
}

}  // namespace

svaudio::ModelFamilies families() {
  svaudio::ModelFamilies f;
  f.whisper = buildHearing;
  f.parakeet = buildHearing;
  // Unlike the hearing builder, this one logs nothing on load and ignores "loadFail".
  f.qwen3tts = [](const fs::path& dir) -> std::shared_ptr<svaudio::Speaking> {
    return std::make_shared<ScriptedSpeaking>(dir, readScript(dir));
  };
  return f;
}

void writeHearingScript(const fs::path& dir, const std::string& json) { writeText(dir / "script.json", json); }

void writeSpeakingScript(const fs::path& dir, const std::string& json) {
  writeText(dir / "script.json", json);
  // The recording is written before its transcript, so the folder has to exist by now.
  fs::create_directories(dir / "voices");
  std::vector<float> voice(24000);
  for (size_t i = 0; i < voice.size(); ++i) voice[i] = 0.2f * static_cast<float>(std::sin(static_cast<double>(i) / 10));
  audio::WAVWriter::write(voice, 24000, (dir / "voices" / "woman-1.wav").string());
  // The spaces and the newline around the text are there to be trimmed when the voice is read.
  writeText(dir / "voices" / "woman-1.txt", "  Hello there.\n");
}

}  // namespace testmodels
