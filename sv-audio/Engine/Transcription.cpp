/*
 * Turns recorded speech into text. Engine::transcribe gets 16 kHz mono samples from base64 data or
 * a media file, finds the recogniser, and feeds it one window of the samples after another. The
 * texts of the windows are trimmed and joined into one answer with the language, the audio's
 * length and the time taken. Between windows it looks for a cancellation and checks the mapped
 * weight files, so a long recording can be stopped part of the way.
 */
#include <algorithm>
#include <chrono>

#include "Platform/Text/UnicodeScalars.h"
#include "Platform/Text/UserCharacters.h"
#include "Tensor/IO.h"
#include "sv-audio/Engine/Base64.h"
#include "sv-audio/Engine/CancelFlag.h"
#include "sv-audio/Engine/Engine.h"
#include "sv-audio/Engine/EngineError.h"
#include "sv-audio/Engine/EngineLog.h"
#include "sv-audio/Engine/Events.h"
#include "sv-audio/Engine/LanguageCode.h"
#include "sv-audio/Engine/Media.h"
#include "sv-audio/Engine/Windows.h"

namespace svaudio {
namespace {

constexpr int kRate = 16000;
constexpr size_t kMinSamples = 1600;       // 0.1 s
// Progress events are sent only above this length; a recording of exactly 960000 samples gets
// none.
constexpr size_t kProgressAbove = 960000;  // 60 s
constexpr double kMaxFileSeconds = 14400;
constexpr const char* kCutWarning = "the input is longer than 4 hours: only its first 14400 seconds were transcribed";

// The request's language as the recogniser takes it: the code of `given` when the recogniser knows
// it (one that takes no language: when it is a language at all). Otherwise none, so that the
// recogniser detects one and the answer names what was heard, and standard error says so.
std::optional<std::string> requestedLanguage(const std::string& given, const Hearing& hearing) {
  const std::string code = languageCode(given);
  const std::vector<std::string> known = hearing.languages();
  // An empty list means a recogniser that takes no language, so the code is checked only for being
  // a language code at all.
  if (known.empty() ? isLanguageCode(code) : std::find(known.begin(), known.end(), code) != known.end()) return code;
  std::string line = "transcribe: the language \"" + code + "\" (the first two letters of \"lang\") is ";
  if (known.empty()) {
    line += "no ISO 639-1 language code; it is left out, as the recogniser takes no language";
  } else {
    line += "not one the recogniser knows; it detects the language instead (it knows ";
    for (size_t i = 0; i < known.size(); ++i) line += (i ? ", " : "") + known[i];
    line += ")";
  }
  engineLog.notice(line);
  return std::nullopt;
}

}  // namespace

nlohmann::json Engine::transcribe(const Request& request) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<float> samples;
  std::optional<std::vector<unsigned char>> pcm;
  // "pcm" goes before "in" when both are given. If it does not decode, the file is used, and the
  // request is refused only when there is none.
  if (request.pcm) pcm = decodeBase64(*request.pcm);
  if (request.pcm && !pcm && !request.in)
    throw EngineError::noAudio("\"pcm\" is not base64; it takes base64 of 16-bit little-endian mono samples at 16 kHz");
  std::shared_ptr<Hearing> hearing;
  bool cut = false;
  if (pcm) {
    samples = pcm16ToFloat(*pcm);
  } else if (request.in) {
    // A file can decode to hours of audio: find the recogniser first, so that a request that
    // cannot be served fails before that memory is spent.
    hearing = hearModel(request.model);
    // Stands before the decoding call because its counts are read right after it.
    platform::media::SkippedAudioCount skipped;
    // Decodes at most 14400 s; `cut` then tells whether the file went on, which puts the warning
    // into the answer.
    samples = decodeMono(*request.in, kRate, kMaxFileSeconds, &cut);
    if (skipped.skipped().any()) engineLog.notice("transcribe: " + skippedAudioNote(*request.in, skipped.skipped()));
  } else {
    throw EngineError::noAudio(
        "no \"pcm\" or \"in\"; it takes \"pcm\" (base64 of 16-bit little-endian mono "
        "samples at 16 kHz) or \"in\" (the path of an audio or video file)");
  }
  // Frees the decoded bytes, which the samples have replaced, before a model may be loaded.
  pcm.reset();
  if (samples.size() < kMinSamples)
    throw EngineError::noAudio("the audio lasts " + std::to_string(samples.size()) +
                               " samples at 16 kHz; it takes at least 1600 (0.1 s)");
  // Samples from "pcm" get their recogniser only here, after the length check, so a recording that
  // is too short loads no model for nothing.
  if (!hearing) hearing = hearModel(request.model);
  std::optional<std::string> lang;
  // An empty "lang" counts as none given and is not reported as unknown.
  if (request.lang && !request.lang->empty()) lang = requestedLanguage(*request.lang, *hearing);

  const std::string id = request.id.value_or("");
  std::vector<std::string> texts;
  for (const Window& w : windows(samples, kRate, hearing->window())) {
    if (cancelFlag().isCancelled()) throw Cancelled();
    tensor::io::checkMappedFiles();  // a weight file cut short or written meanwhile
    // A window is a half-open range of sample positions, first included and second not; the
    // recogniser gets its own copy of it.
    const std::vector<float> piece(samples.begin() + static_cast<std::ptrdiff_t>(w.first),
                                   samples.begin() + static_cast<std::ptrdiff_t>(w.second));
    Heard heard = hearing->hear(piece, lang);
    // Without a usable language in the request, the first one a window reports is kept and given
    // to the windows after it, so the recording is not heard in several languages.
    if (!lang) lang = heard.lang;
    const std::string text = platform::text::trimmedWhiteSpace(heard.text);
    if (!text.empty()) texts.push_back(text);
    // "done" is the end of the window in samples, not a count of windows, so it can be set against
    // "of" directly.
    if (samples.size() > kProgressAbove)
      emit({{"event", "progress"},
            {"id", id},
            {"done", static_cast<int64_t>(w.second)},
            {"of", static_cast<int64_t>(samples.size())}});
  }

  // Chinese, Japanese and Thai are written without spaces between words, so a space at a window
  // border would be a false one.
  const bool joinTight = lang && (*lang == "zh" || *lang == "ja" || *lang == "th");
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0 && !joinTight) joined += " ";
    joined += texts[i];
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // "sec" is the length of what was transcribed, after any cut; "lang" is null when neither the
  // request nor the recogniser gave one.
  nlohmann::json result = {{"text", joined},
                           {"lang", lang ? nlohmann::json(*lang) : nlohmann::json(nullptr)},
                           {"sec", static_cast<double>(samples.size()) / kRate},
                           {"ms", static_cast<int64_t>(ms.count())}};
  if (cut) result["warning"] = kCutWarning;
  return result;
}

}  // namespace svaudio
