/*
 * Turns a model id or a folder into a ready recogniser and runs transcriptions on it.
 * fromPretrained settles the folder, completes the bundle, then the tokenizer files, and only then
 * builds the runtime, since that reads the folder; fromDirectory checks a folder and goes straight
 * to the runtime. All four transcription entries end in run(), which brings the audio to 16 kHz
 * and cleans the language hint. They differ in whether an error reaches the caller or is logged.
 */
#include "WhisperASR/WhisperASRModel.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioLog.h"
#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "Platform/Hub/HttpClient.h"
#include "Platform/Hub/HubEndpoint.h"
#include "Platform/Text/UnicodeScalars.h"

namespace fs = std::filesystem;

namespace whisper {

using audio::AudioModelError;

namespace {

const char* const kModels[] = {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc",
                               "TextDecoderContextPrefill.mlmodelc"};
// The files of a compiled model folder of the runtime.
const char* const kModelFiles[] = {"model.json", "weights.safetensors"};
const char* const kTokenizerFiles[] = {"tokenizer.json", "tokenizer_config.json"};

// Keeps an unset variable (nullopt) apart from one set to an empty string; hubToken depends on
// that difference.
std::optional<std::string> environment(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The hub's token: HF_TOKEN, else HUGGING_FACE_HUB_TOKEN; a blank HF_TOKEN sends none.
std::optional<std::string> hubToken() {
  std::optional<std::string> token = environment("HF_TOKEN");
  if (!token) token = environment("HUGGING_FACE_HUB_TOKEN");
  if (!token) return std::nullopt;
  const std::string trimmed = platform::text::trimmedWhiteSpace(*token);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string stripSlashes(std::string s) {
  while (!s.empty() && s.front() == '/') s.erase(s.begin());
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::vector<std::string> WhisperASRModel::checkedFiles(bool requiresPrefill) {
  std::vector<std::string> files;
  for (const char* model : kModels) {
    // rfind at position 0 is a starts-with test. The dot ends the name, so this skips the prefill
    // model alone and "TextDecoder.mlmodelc" stays. The list has 11 files with the prefill and 9
    // without.
    if (!requiresPrefill && std::string(model).rfind("TextDecoderContextPrefill.", 0) == 0) continue;
    for (const char* file : kModelFiles) files.push_back(std::string(model) + "/" + file);
  }
  for (const char* f : {"generation_config.json", "tokenizer.json", "tokenizer_config.json"}) files.push_back(f);
  return files;
}

std::vector<std::string> WhisperASRModel::missingParts(const fs::path& folder) {
  std::vector<std::string> missing;
  for (const auto& path : checkedFiles(false)) {
    std::error_code ec;
    const auto size = fs::file_size(folder / path, ec);
    // Both tests are needed: on an error file_size returns the largest possible value, which would
    // pass for a real size. An empty file counts as lacking.
    if (!ec && size >= 1) continue;
    // A network is named once, as its folder.
    const std::string part = path.substr(0, path.find('/'));
    // Comparing with the last name is enough because checkedFiles lists a network's files side by
    // side. A folder without either encoder file yields "AudioEncoder.mlmodelc" once; a path with
    // no slash is kept whole.
    if (missing.empty() || missing.back() != part) missing.push_back(part);
  }
  return missing;
}

bool WhisperASRModel::hasCompleteCachedBundle(const fs::path& folder, bool requiresPrefill) {
  for (const auto& path : checkedFiles(requiresPrefill)) {
    std::error_code ec;
    const auto size = fs::file_size(folder / path, ec);
    if (ec || size < 1) return false;
  }
  return true;
}

void ensureTokenizer(const fs::path& folder, bool offlineMode, const audio::DownloadOptions& options,
                     const std::function<void(double)>& progress) {
  std::vector<std::string> missing;
  for (const char* name : kTokenizerFiles) {
    std::error_code ec;
    if (!fs::exists(folder / name, ec)) missing.push_back(name);
  }
  // With both files present no request is made, but the caller's progress still reaches the end of
  // this stage.
  if (missing.empty()) {
    if (progress) progress(1.0);
    return;
  }
  const std::string id = WhisperASRModel::tokenizerModelId;
  if (offlineMode) {
    // Collects all the absent names first, so that one error lists everything to be supplied.
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) names += (i ? ", " : "") + missing[i];
    throw AudioModelError::modelLoadFailed(id, "Offline tokenizer cache miss: " + names);
  }
  fs::create_directories(folder);
  const std::string base = stripSlashes(platform::hub::defaultEndpoint());
  const auto origin = platform::hub::originOf(base);
  const auto token = hubToken();
  // A line break would end the authorization header early, so such a token is refused before any
  // request is sent.
  if (token && token->find_first_of("\r\n") != std::string::npos)
    throw AudioModelError::modelLoadFailed(id, "The hub token holds a line break");
  platform::hub::HttpClient::Options http;
  http.bearerToken = token;
  http.tokenOrigin = origin;
  const platform::hub::HttpClient client(http);
  // Each delay allows one more attempt: {1, 5} means three attempts with waits of 1 and 5 seconds.
  // Without a list the first failure is final.
  const std::vector<int64_t> delays = options.retryDelaysSeconds.value_or(std::vector<int64_t>{});
  for (size_t i = 0; i < missing.size(); ++i) {
    const std::string& name = missing[i];
    const std::string url = base + "/" + id + "/resolve/main/" + platform::hub::encodePath(name);
    // The hub is reached over https only (a loopback address may serve plain http).
    if (!origin || (origin->scheme != "https" && !platform::hub::isLoopbackHost(origin->host)))
      throw AudioModelError::modelLoadFailed(id, "Invalid tokenizer URL for " + name);
    for (size_t attempt = 0;; ++attempt) {
      try {
        // Nothing announces these files' sizes; the real ones are a few megabytes.
        platform::hub::HttpClient::Request request;
        // 64 << 20 is 67108864 bytes, the 64 MiB named in the error below.
        request.maxBodyBytes = int64_t(64) << 20;
        const auto response = client.download(url, folder / name, {}, request);
        // Thrown inside the try, so a bad status or an oversized body is retried just like a
        // broken connection. The URL check above stands outside it and fails at once.
        if (response.status < 200 || response.status > 299)
          throw AudioModelError::modelLoadFailed(id, name + ": HTTP " + std::to_string(response.status));
        if (response.oversized)
          throw AudioModelError::modelLoadFailed(id, name + ": larger than 64 MiB, not kept");
        break;
      } catch (const std::exception& e) {
        // Also keeps delays[attempt] below within bounds. The bare throw passes on the original
        // exception with its type.
        if (attempt >= delays.size()) {
          audio::AudioLog::download.error("No retries left for " + id + ": " + e.what());
          throw;
        }
        audio::AudioLog::download.notice("Download of " + id + " failed (attempt " + std::to_string(attempt + 1) +
                                         "): " + e.what());
        // Called before the wait, with attempts counted from 1: for delays {1, 5} the first
        // failure reports attempt 1 of 3 and a delay of 1. An exception from the callback leaves
        // ensureTokenizer and ends the retries.
        if (options.onRetry)
          options.onRetry({id, static_cast<int64_t>(attempt + 1), static_cast<int64_t>(delays.size() + 1),
                           std::current_exception(), delays[attempt]});
        std::this_thread::sleep_for(std::chrono::seconds(delays[attempt]));
      }
    }
    // Measured over the files that were missing, not over all tokenizer files: two missing ones
    // report 0.5 and then 1.0.
    if (progress) progress(static_cast<double>(i + 1) / static_cast<double>(missing.size()));
  }
}

WhisperASRModel::WhisperASRModel(std::string modelId, fs::path folder, std::unique_ptr<WhisperCoreMLRuntime> runtime)
    : modelId_(std::move(modelId)), modelFolder_(std::move(folder)), runtime_(std::move(runtime)) {}

std::shared_ptr<WhisperASRModel> WhisperASRModel::fromPretrained(const std::optional<std::string>& modelIdGiven,
                                                                 const std::optional<fs::path>& cacheDir,
                                                                 bool offlineMode,
                                                                 const audio::DownloadOptions& downloadOptions,
                                                                 const ProgressHandler& progress) {
  const std::string id = modelIdGiven.value_or(defaultModelId);
  // The stages share one scale: the bundle fills 0 to 0.75, the tokenizer 0.75 to 0.85, the
  // runtime starts at 0.9 and success is 1.0. A bundle download at half way reports 0.375.
  const auto report = [&](double f, const std::string& s) {
    if (progress) progress(f, s);
  };
  fs::path folder;
  if (cacheDir) {
    // A given directory is the model folder itself; the id is not appended to it.
    folder = *cacheDir;
  } else {
    try {
      folder = audio::HuggingFaceDownloader::getCacheDirectory(id, std::nullopt, "cantoral");
    } catch (const std::exception& e) {
      throw AudioModelError::modelLoadFailed(id, "Failed to resolve cache directory", e.what());
    }
  }
  report(0.0, "Preparing Whisper CoreML bundle...");
  // Offline nothing is fetched, so a folder without the model says what it lacks rather than
  // that a download failed.
  if (const auto missing = offlineMode ? missingParts(folder) : std::vector<std::string>{}; !missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    throw AudioModelError::modelLoadFailed(id, "the folder " + folder.string() + " is not a complete Whisper model",
                                           "it lacks " + names);
  }
  // Asks for the prefill model too, which missingParts leaves out. A folder lacking only that one
  // therefore goes on to downloadWeights, offline as well, with offlineMode passed along.
  if (hasCompleteCachedBundle(folder, true)) {
    report(0.75, "Using cached Whisper CoreML bundle");
  } else {
    try {
      audio::HuggingFaceDownloader::downloadWeights(
          id, folder,
          {"MelSpectrogram.mlmodelc/**", "AudioEncoder.mlmodelc/**", "TextDecoder.mlmodelc/**",
           "TextDecoderContextPrefill.mlmodelc/**", "generation_config.json", "manifest.json", "tokenizer.json",
           "tokenizer_config.json", "vocab.json", "merges.txt", "normalizer.json", "preprocessor_config.json"},
          offlineMode, std::nullopt, downloadOptions,
          [&](double p) { report(0.75 * p, "Downloading Whisper CoreML bundle..."); });
    } catch (const std::exception& e) {
      throw AudioModelError::modelLoadFailed(id, "Download failed", e.what());
    }
  }
  try {
    // Fills in tokenizer files that the bundle did not bring, from the separate repository
    // tokenizerModelId. Offline there is normally nothing left to do, because missingParts has
    // already refused a folder without them.
    ensureTokenizer(folder, offlineMode, downloadOptions,
                    [&](double p) { report(0.75 + 0.1 * p, "Downloading Whisper tokenizer..."); });
  } catch (const std::exception& e) {
    throw AudioModelError::modelLoadFailed(id, "Download failed", e.what());
  }
  report(0.9, "Loading Whisper CoreML runtime...");
  std::unique_ptr<WhisperCoreMLRuntime> runtime;
  try {
    runtime = std::make_unique<WhisperCoreMLRuntime>(folder);
  } catch (const std::exception& e) {
    // Every stage rewraps its failure as modelLoadFailed under the requested id, with the
    // underlying message kept as the reason.
    throw AudioModelError::modelLoadFailed(id, "Failed to initialize native Whisper runtime", e.what());
  }
  report(1.0, "Model loaded");
  // The constructor is protected, so make_shared could not call it; a member function can use new
  // directly.
  return std::shared_ptr<WhisperASRModel>(new WhisperASRModel(id, folder, std::move(runtime)));
}

std::shared_ptr<WhisperASRModel> WhisperASRModel::fromDirectory(const fs::path& folder, const std::string& modelId) {
  // The prefill model may be absent here, but the tokenizer files may not, since nothing is
  // fetched later.
  if (!hasCompleteCachedBundle(folder, false))
    throw AudioModelError::modelLoadFailed(modelId, "Incomplete staged Whisper bundle");
  return std::shared_ptr<WhisperASRModel>(
      new WhisperASRModel(modelId, folder, std::make_unique<WhisperCoreMLRuntime>(folder)));
}

WhisperTranscription WhisperASRModel::run(const std::vector<float>& audio, int64_t sampleRate,
                                          const std::optional<std::string>& language) {
  std::vector<float> resampled;
  // Audio already at 16 kHz is used in place without a copy. resampled is declared outside the
  // branch because samples may point to it until transcribe returns.
  const std::vector<float>* samples = &audio;
  if (sampleRate != 16000) {
    resampled = audio::AudioFileLoader::resample(audio, sampleRate, 16000, audio::ResampleQuality::standard);
    samples = &resampled;
  }
  std::optional<std::string> hint;
  // A blank hint counts as none, so the runtime gets either no language or a non-empty one: " en "
  // arrives as "en".
  if (language) {
    const std::string t = platform::text::trimmedWhiteSpace(*language);
    if (!t.empty()) hint = t;
  }
  return runtime_->transcribe(*samples, hint);
}

std::string WhisperASRModel::transcribeAudio(const std::vector<float>& audio, int64_t sampleRate,
                                             const std::optional<std::string>& language) {
  return run(audio, sampleRate, language).text;
}

audio::TranscriptionResult WhisperASRModel::transcribeWithLanguageAsync(const std::vector<float>& audio,
                                                                        int64_t sampleRate,
                                                                        const std::optional<std::string>& language) {
  const WhisperTranscription t = run(audio, sampleRate, language);
  // Only the text and language come from the runtime; the other two values are fixed, so callers
  // can read nothing from them.
  return {t.text, t.language, 0.0f, std::nullopt};
}

std::string WhisperASRModel::transcribe(const std::vector<float>& audio, int64_t sampleRate,
                                        const std::optional<std::string>& language) {
  try {
    return transcribeAudio(audio, sampleRate, language);
  } catch (const std::exception& e) {
    audio::AudioLog::inference.error(std::string("Whisper transcription failed: ") + e.what());
    // The same empty string can come from a transcription without text. A caller that must tell
    // the two apart should use transcribeAudio.
    return "";
  }
}

audio::TranscriptionResult WhisperASRModel::transcribeWithLanguage(const std::vector<float>& audio, int64_t sampleRate,
                                                                   const std::optional<std::string>& language) {
  try {
    return transcribeWithLanguageAsync(audio, sampleRate, language);
  } catch (const std::exception& e) {
    audio::AudioLog::inference.error(std::string("Whisper transcription failed: ") + e.what());
    // A value-initialised result, so its text is empty as in transcribe;
    // transcribeWithLanguageAsync lets the error through instead.
    return {};
  }
}

}  // namespace whisper
