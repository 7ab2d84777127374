/*
 * Speaks a text into a WAV file, chunk by chunk. Engine::speak checks the request and the output
 * path, gets the synthesiser and an optional recogniser, and cuts the text. Each chunk gets up to
 * three takes, judged first by speaking rate and then, with a recogniser, by how well the
 * recognised text matches. The first acceptable take ends the tries; otherwise the one with the
 * smallest error is used. The chosen takes are joined with short silences, levelled and written
 * once at the end, so a cancelled request reaches no write.
 */
#include <chrono>

#include "Platform/Text/UnicodeScalars.h"
#include "Platform/Text/UserCharacters.h"
#include "Tensor/IO.h"
#include "sv-audio/Engine/CancelFlag.h"
#include "sv-audio/Engine/Engine.h"
#include "sv-audio/Engine/EngineError.h"
#include "sv-audio/Engine/EngineLog.h"
#include "sv-audio/Engine/LanguageCode.h"
#include "sv-audio/Engine/Media.h"
#include "sv-audio/Engine/ReferenceVoices.h"
#include "sv-audio/Engine/TakeChecks.h"
#include "sv-audio/Engine/TextChunks.h"

namespace svaudio {
namespace {

constexpr int kRate = 24000;
constexpr int kCheckRate = 16000;
constexpr size_t kChunkLength = 220;
constexpr size_t kGap = 5280;  // 0.22 s between takes
// Highest character error at which a take is accepted without another try: 0.2 is one wrong
// character in five.
constexpr double kAcceptError = 0.2;

// Non-space characters per second that pass as speech. The three languages with a range of their
// own write a syllable or more in one character, so fewer characters are spoken in a second.
bool rateInRange(const std::string& lang, double rate) {
  if (lang == "zh" || lang == "ja" || lang == "ko") return rate >= 1.2 && rate <= 14;
  return rate >= 3 && rate <= 40;
}

// Counts user-perceived characters, so a letter with combining marks is one; each is judged by its
// first scalar.
size_t nonSpaceCharacters(const std::string& text) {
  size_t n = 0;
  for (const auto& c : platform::text::userCharacters(text)) {
    const std::u32string s = platform::text::scalars(c);
    if (s.empty() || !platform::text::isWhiteSpace(s[0])) ++n;
  }
  return n;
}

std::string unsupported(const std::string& lang) {
  std::string codes;
  for (const auto& [code, name] : languageNames()) codes += (codes.empty() ? "" : ", ") + code;
  return "the language \"" + lang +
         "\" (the first two letters of \"lang\") is not one the synthesiser speaks: " + codes;
}

}  // namespace

nlohmann::json Engine::speak(const Request& request) {
  const auto started = std::chrono::steady_clock::now();
  if (!request.text || request.text->empty())
    throw EngineError::noAudio(request.text ? "\"text\" is empty; it takes what to say"
                                            : "no \"text\"; it takes what to say");
  if (const auto problem = outPathProblem(request.out)) throw EngineError::noAudio(*problem);
  // Minutes of synthesis are not spent on a file that cannot be written.
  checkOutput(*request.out);
  const std::string lang = languageCode(request.lang.value_or("en"));

  std::shared_ptr<Speaking> speaker = speakModel(request.model);
  std::shared_ptr<Hearing> checker;
  if (request.check) {
    // The first entry of the family is taken, so the order of the configuration decides between
    // several.
    for (const auto& entry : config_.stt)
      if (entry.family == *request.check) {
        checker = hearingFor(entry);
        break;
      }
    if (!checker)
      engineLog.notice("speak: \"check\" names " + *request.check +
                       ", which no \"stt\" entry has; the takes are judged by their speaking rate alone");
  }
  // No voice is the default one; a name that is none is replaced, and said to be.
  if (request.voice && ReferenceVoices::voiceFor(*request.voice) != *request.voice)
    engineLog.notice("speak: the voice \"" + *request.voice + "\" is not a voice name (" + ReferenceVoices::kNames +
                     "); " + ReferenceVoices::voiceFor(*request.voice) + " speaks instead");

  const SamplingConfig sampling{};
  std::vector<float> output;
  int64_t retries = 0;
  const std::vector<std::string> pieces = chunks(*request.text, kChunkLength, &cancelFlag());
  for (size_t g = 0; g < pieces.size(); ++g) {
    const std::string& chunk = pieces[g];
    std::optional<std::vector<float>> best;
    double bestErr = 0;
    for (int t = 0; t < 3; ++t) {
      if (cancelFlag().isCancelled()) throw Cancelled();
      tensor::io::checkMappedFiles();  // a weight file cut short or written meanwhile
      // Depends on the chunk and take numbers alone, so the same request draws from the same seeds
      // again, while each retry gets another one. The second take of the third chunk (g = 2, t =
      // 1) has 1234 + 34 + 7919 = 9187.
      const uint64_t seed = 1234 + 17 * static_cast<uint64_t>(g) + 7919 * static_cast<uint64_t>(t);
      const auto name = languageNames().find(lang);
      if (name == languageNames().end()) throw EngineError::unsupportedLanguage(lang, unsupported(lang));
      speaker->seed(seed);
      const ReferenceVoice reference = speaker->ref(request.voice.value_or(""));
      SynthesisInput input;
      input.text = chunk;
      // Only a pointer is handed over, so `reference` has to outlive the synthesize call; both
      // live until the end of this round.
      input.referenceAudio = &reference.audio;
      input.referenceSampleRate = kRate;
      input.referenceText = reference.text;
      input.language = name->second;
      input.sampling = sampling;
      input.trimReference = true;
      std::vector<float> take = trimSilence(speaker->synthesize(input), kRate);

      const double n = static_cast<double>(nonSpaceCharacters(chunk));
      const double dur = static_cast<double>(take.size()) / kRate;
      // The floor of 0.1 s keeps an empty take from dividing by zero: 30 characters in no sound
      // count as 300 per second, which is out of range.
      const double rate = dur <= 0.1 ? n / 0.1 : n / dur;
      double err = 1;
      // A take outside the range keeps the error 1 and is not sent to the recogniser. Without a
      // recogniser, a rate in range is enough for the error 0.
      if (rateInRange(lang, rate)) {
        err = 0;
        if (checker) {
          const Heard heard = checker->hear(resample(take, kRate, kCheckRate), lang);
          err = charError(chunk, heard.text);
        }
      }
      const bool accepted = err <= kAcceptError;
      // The first take is stored whatever its error; a later one has to be strictly better, so a
      // tie keeps the earlier. `take` is moved from here and must not be read below.
      if (!best || err < bestErr) {
        best = std::move(take);
        bestErr = err;
      }
      if (accepted) break;
      // Counts rejected takes, the third one included, so a chunk adds between 0 and 3.
      ++retries;
    }
    if (best && !best->empty()) {
      // The gap goes in only between two takes that have samples; a chunk that gave nothing leaves
      // no double silence.
      if (!output.empty()) output.insert(output.end(), kGap, 0.0f);
      output.insert(output.end(), best->begin(), best->end());
    }
  }
  if (output.empty()) throw EngineError::noAudio("nothing was synthesised: every take of every chunk came back empty");
  writeWAV(evenLevel(output, 0.1f), kRate, *request.out);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return {{"path", *request.out},
          {"sec", static_cast<double>(output.size()) / kRate},
          {"ms", static_cast<int64_t>(ms.count())},
          {"retries", retries}};
}

}  // namespace svaudio
