/*
 * Loads a Parakeet model folder and turns audio into text with word confidences. fromPretrained
 * resolves the folder, downloads and loads the parts, then asks the encoder which mel lengths it
 * takes. transcribeAudio resamples, cuts the samples into windows, runs mel extraction, encoder
 * and greedy decoder on them and moves token times onto the whole recording's time line.
 * Overlapping windows are merged by a stitcher, others are joined end to end. A finished run
 * stores its confidences in members, which transcribeWithLanguage reads after the call.
 */
#include "ParakeetASR/ParakeetASRModel.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioLog.h"
#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/CoreML/CoreMLComputeUnitsResolver.h"
#include "AudioCommon/CoreML/CoreMLLoader.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "ParakeetASR/Networks/ParakeetNetworks.h"
#include "ParakeetASR/ParakeetWindowPlan.h"
#include "ParakeetASR/ParakeetWindowStitcher.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Language/LanguageRecognizer.h"

namespace fs = std::filesystem;

namespace parakeet {

using audio::AudioLog;
using audio::AudioModelError;
using audio::ml::MLComputeUnits;
using audio::ml::MLMultiArray;
using audio::ml::MLMultiArrayShapeConstraintType;

namespace {

std::string listText(const std::vector<int64_t>& values) {
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) s += (i ? ", " : "") + std::to_string(values[i]);
  return s + "]";
}

std::string unitsListText(const std::vector<MLComputeUnits>& units) {
  std::string s = "[";
  for (size_t i = 0; i < units.size(); ++i) s += (i ? ", " : "") + audio::CoreMLLoader::describe(units[i]);
  return s + "]";
}

std::string readFile(const fs::path& path) {
  const auto contents = platform::files::InputFile::tryReadText(path);
  if (!contents) throw std::runtime_error("cannot read " + path.string());
  return *contents;
}

// A string of blanks alone returns early, since substr would throw when started at npos. With
// blanks of space and newline, "  en\n" gives "en".
std::string trimmed(const std::string& s, const char* blanks) {
  const size_t a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

std::string milliseconds(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", seconds * 1000);
  return buffer;
}

// The steady clock does not jump when the system time is set, so differences of two readings are
// true durations; a single reading means nothing by itself.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

// The mel preprocessor is built from the member config_, because the parameter has been moved from
// by then. Members are initialised in the order of their declaration, so config_ has to be
// declared before it.
ParakeetASRModel::ParakeetASRModel(ParakeetConfig config, ModelPtr encoder, ModelPtr decoder, ModelPtr joint,
                                   ParakeetVocabulary vocabulary, std::vector<int64_t> supportedMelLengths,
                                   MLComputeUnits encoderComputeUnits)
    : config_(std::move(config)),
      melPreprocessor_(config_, MelPreprocessor::Calibration::fine),
      encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      joint_(std::move(joint)),
      vocabulary_(std::move(vocabulary)),
      supportedMelLengths_(std::move(supportedMelLengths)),
      encoderComputeUnits_(encoderComputeUnits) {}

std::shared_ptr<ParakeetASRModel> ParakeetASRModel::fromPretrained(const std::optional<std::string>& modelIdGiven,
                                                                   const std::optional<fs::path>& cacheDir,
                                                                   bool offlineMode,
                                                                   const std::optional<std::string>& encoderVariant,
                                                                   const audio::DownloadOptions& downloadOptions,
                                                                   const ProgressHandler& progress) {
  const std::string modelId = modelIdGiven.value_or(defaultModelId);
  // A variant "int8" selects "encoder_int8.mlmodelc"; decoder and joint network have no variants.
  const std::string encoderFile = encoderVariant ? "encoder_" + *encoderVariant + ".mlmodelc" : "encoder.mlmodelc";
  AudioLog::modelLoading.debug("Loading Parakeet model: " + modelId + " (encoder: " + encoderFile + ")");
  const auto report = [&](double fraction, const std::string& text) {
    if (progress) progress(fraction, text);
  };

  fs::path folder;
  if (cacheDir) {
    folder = *cacheDir;
  } else {
    try {
      folder = audio::HuggingFaceDownloader::getCacheDirectory(modelId, std::nullopt, "cantoral");
    } catch (const std::exception& e) {
      throw AudioModelError::modelLoadFailed(modelId, "Failed to resolve cache directory", e.what());
    }
  }

  if (offlineMode) {
    // Nothing is fetched offline, so a folder without the model says what it lacks rather than
    // that a download failed.
    std::string missing;
    // config.json is left out of this list because the defaults replace it when it is absent.
    for (const std::string& part :
         {encoderFile, std::string("decoder.mlmodelc"), std::string("joint.mlmodelc"), std::string("vocab.json")}) {
      // The error_code overload does not throw, so a path that cannot be examined counts as
      // lacking.
      std::error_code ec;
      if (!fs::exists(folder / part, ec)) missing += (missing.empty() ? "" : ", ") + part;
    }
    if (!missing.empty())
      throw AudioModelError::modelLoadFailed(
          modelId, "the folder " + folder.string() + " is not a complete Parakeet model", "it lacks " + missing);
  }
  report(0.0, "Downloading model...");
  try {
    // The download fills the first 0.7 of the progress, so half of it reports 0.35. The call is
    // made offline as well, with offlineMode passed on.
    audio::HuggingFaceDownloader::downloadWeights(
        modelId, folder, {encoderFile + "/**", "decoder.mlmodelc/**", "joint.mlmodelc/**", "vocab.json", "config.json"},
        offlineMode, std::nullopt, downloadOptions, [&](double f) { report(f * 0.7, "Downloading model..."); });
  } catch (const std::exception& e) {
    throw AudioModelError::modelLoadFailed(modelId, "Download failed", e.what());
  }

  report(0.7, "Loading configuration...");
  ParakeetConfig config = ParakeetConfig::defaults();
  const fs::path configFile = folder / "config.json";
  std::error_code ec;
  // Only an absent file leads to the defaults; one that exists but cannot be read makes readFile
  // throw.
  if (fs::exists(configFile, ec)) {
    config = ParakeetConfig::fromJsonText(readFile(configFile));
    AudioLog::modelLoading.debug("Loaded config from " + configFile.string());
  } else {
    AudioLog::modelLoading.debug("Using default config");
  }

  report(0.75, "Loading vocabulary...");
  ParakeetVocabulary vocabulary;
  try {
    vocabulary = ParakeetVocabulary::load(folder / "vocab.json");
  } catch (const std::exception& e) {
    throw AudioModelError::modelLoadFailed(modelId, "Failed to load vocabulary", e.what());
  }
  AudioLog::modelLoading.debug("Loaded vocabulary: " + std::to_string(vocabulary.idToToken().size()) + " tokens");

  report(0.8, "Loading CoreML models...");
  // Tried in this order for each network. Only the choice that worked for the encoder is
  // remembered; those of the decoder and the joint network are dropped.
  const std::vector<MLComputeUnits> units{MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU};
  // loadCoreMLModel adds the suffix itself, so it is cut off here: "encoder_int8.mlmodelc" becomes
  // "encoder_int8".
  const std::string encoderName = encoderFile.substr(0, encoderFile.size() - std::string(".mlmodelc").size());
  auto [encoder, encoderUnits] = loadCoreMLModelWithFallback(encoderName, folder, units);
  report(0.9, "Loading decoder...");
  auto decoder = loadCoreMLModelWithFallback("decoder", folder, units).first;
  report(0.95, "Loading joint network...");
  auto joint = loadCoreMLModelWithFallback("joint", folder, units).first;

  std::vector<int64_t> lengths = discoverSupportedMelLengths(*encoder);
  AudioLog::modelLoading.debug("Parakeet encoder accepts mel frame counts: " + listText(lengths));
  report(1.0, "Model loaded");
  AudioLog::modelLoading.debug("Parakeet model loaded successfully");
  return std::shared_ptr<ParakeetASRModel>(
      new ParakeetASRModel(config, encoder, decoder, joint, std::move(vocabulary), std::move(lengths), encoderUnits));
}

ParakeetASRModel::ModelPtr ParakeetASRModel::loadCoreMLModel(const std::string& name, const fs::path& folder,
                                                             MLComputeUnits computeUnits) {
  // Must precede MLModel::load, which needs the network kinds to be registered; later calls find
  // the work done.
  registerParakeetNetworks();
  const fs::path location = folder / (name + ".mlmodelc");
  std::error_code ec;
  if (!fs::exists(location, ec))
    throw AudioModelError::modelLoadFailed(name, "CoreML model not found at " + location.string());
  audio::ml::MLModelConfiguration configuration;
  configuration.computeUnits = audio::CoreMLComputeUnitsResolver::resolved(computeUnits);
  ModelPtr model;
  try {
    model = audio::ml::MLModel::load(location, configuration);
  } catch (const std::exception& e) {
    throw AudioModelError::modelLoadFailed(name, "Failed to compile/load CoreML model", e.what());
  }
  // Every compute unit is this machine's CPU; the setting is only kept.
  AudioLog::modelLoading.debug("Loaded " + name + " on the CPU (compute units " +
                               audio::CoreMLLoader::describe(computeUnits) + " asked for)");
  return model;
}

// Returns the first model that loads together with the units asked for. When all fail, the caller
// gets the exception of the last attempt, and the earlier ones appear only in the log.
std::pair<ParakeetASRModel::ModelPtr, MLComputeUnits> ParakeetASRModel::loadCoreMLModelWithFallback(
    const std::string& name, const fs::path& folder, const std::vector<MLComputeUnits>& computeUnitsToTry) {
  // With no options the loop would leave last null, and rethrowing a null exception_ptr is
  // undefined.
  if (computeUnitsToTry.empty())
    throw AudioModelError::modelLoadFailed(name,
                                           "All compute-unit options failed: " + unitsListText(computeUnitsToTry));
  std::exception_ptr last;
  for (MLComputeUnits units : computeUnitsToTry) {
    try {
      return {loadCoreMLModel(name, folder, units), units};
    } catch (const std::exception& e) {
      AudioLog::modelLoading.notice("Loading " + name + " on " + audio::CoreMLLoader::describe(units) +
                                    " failed: " + e.what() + " \u2014 trying next compute unit");
      last = std::current_exception();
    }
  }
  std::rethrow_exception(last);
}

std::vector<int64_t> ParakeetASRModel::defaultMelLengths() {
  return {100, 200, 300, 400, 500, 750, 1000, 1500, 2000, 3000};
}

// Reads the frame axis, index 2 of [1, bins, frames], from the encoder's declared input. The
// result is never empty and runs in ascending order, which callers rely on: padding takes the
// first length that fits, and transcribeAudio takes the last as its window.
std::vector<int64_t> ParakeetASRModel::discoverSupportedMelLengths(const audio::ml::MLModel& encoder) {
  const std::vector<int64_t> defaults = defaultMelLengths();
  const auto* mel = encoder.modelDescription().input("mel");
  if (!mel || !mel->multiArrayConstraint) return defaults;
  const auto& c = *mel->multiArrayConstraint;
  switch (c.shapeConstraint.type) {
    case MLMultiArrayShapeConstraintType::unspecified:
      return c.shape.size() > 2 ? std::vector<int64_t>{c.shape[2]} : defaults;
    case MLMultiArrayShapeConstraintType::enumerated: {
      std::vector<int64_t> found;
      for (const auto& shape : c.shapeConstraint.enumeratedShapes)
        if (shape.size() >= 3) found.push_back(shape[2]);
      // The enumeration need not be ordered, so it is sorted to put the largest length last.
      std::sort(found.begin(), found.end());
      return found.empty() ? defaults : found;
    }
    case MLMultiArrayShapeConstraintType::range: {
      const auto& ranges = c.shapeConstraint.sizeRangeForDimension;
      if (ranges.size() <= 2) return defaults;
      // The pair holds a start and a length, not two bounds: (1, 299) spans 1 to 300 and keeps
      // 100, 200 and 300 of the defaults. A start below 1 is raised to 1.
      const int64_t lower = std::max<int64_t>(1, ranges[2].first);
      const int64_t length = ranges[2].second;
      // An unbounded range saturates instead of overflowing.
      const int64_t upper =
          length > std::numeric_limits<int64_t>::max() - lower ? std::numeric_limits<int64_t>::max() : lower + length;
      std::vector<int64_t> found;
      for (int64_t v : defaults)
        if (v >= lower && v <= upper) found.push_back(v);
      // When no default lies in the range, its upper end is the only length: (1, 49) gives 50.
      return found.empty() ? std::vector<int64_t>{upper} : found;
    }
  }
  return defaults;
}

// Converts encoder frames of a window to seconds in the recording. An encoder frame spans
// subsamplingFactor mel frames, and a mel frame spans hopLength samples. With factor 8, hop 160
// and 16000 Hz, frame 10 of a window starting at mel frame 3000 is (3000 + 80) × 160 / 16000 =
// 30.8 s.
std::vector<double> ParakeetASRModel::absoluteTokenTimes(int64_t windowStartMelFrame,
                                                         const std::vector<int64_t>& tokenFrames,
                                                         const ParakeetConfig& config) {
  std::vector<double> out;
  out.reserve(tokenFrames.size());
  for (int64_t k : tokenFrames)
    out.push_back(static_cast<double>(windowStartMelFrame + config.subsamplingFactor * k) *
                  static_cast<double>(config.hopLength) / static_cast<double>(config.sampleRate));
  return out;
}

// Drops this object's references only, so a network that is also held elsewhere lives on. A second
// call does nothing.
void ParakeetASRModel::unload() {
  if (!loaded_) return;
  encoder_.reset();
  decoder_.reset();
  joint_.reset();
  loaded_ = false;
}

// Sends one second of silence through the whole path at the model's own rate, so nothing is
// resampled. It calls transcribeAudio and not transcribe, so a failure reaches the caller, and a
// success overwrites the stored confidences.
void ParakeetASRModel::warmUp() {
  transcribeAudio(std::vector<float>(static_cast<size_t>(config_.sampleRate), 0.0f), config_.sampleRate, std::nullopt);
}

// An empty string can mean that nothing was recognised or that the run failed; only the log tells
// the two apart.
std::string ParakeetASRModel::transcribe(const std::vector<float>& audio, int64_t sampleRate,
                                         const std::optional<std::string>& language) {
  try {
    return transcribeAudio(audio, sampleRate, language);
  } catch (const std::exception& e) {
    AudioLog::inference.error(std::string("Parakeet transcription failed: ") + e.what());
    return "";
  }
}

audio::TranscriptionResult ParakeetASRModel::transcribeWithLanguage(const std::vector<float>& audio, int64_t sampleRate,
                                                                    const std::optional<std::string>& language) {
  audio::TranscriptionResult result;
  result.text = transcribe(audio, sampleRate, language);
  // Has to return before the members are read: after a failed run they still hold the values of an
  // earlier one.
  if (result.text.empty()) return result;
  // Without a dominant language the result's language stays as it was constructed.
  if (auto tag = platform::language::dominantLanguage(result.text)) result.language = speechLanguageName(*tag);
  result.confidence = lastConfidence_;
  result.words = lastWordConfidences_;
  return result;
}

// The comparison is exact, which is why Chinese is listed with and without its script. A tag
// outside the table, such as "nl", gives "english".
std::string speechLanguageName(const std::string& tag) {
  static const std::pair<const char*, const char*> names[] = {
      {"en", "english"}, {"ru", "russian"},  {"zh-Hans", "chinese"}, {"zh-Hant", "chinese"},
      {"zh", "chinese"}, {"ja", "japanese"}, {"ko", "korean"},       {"de", "german"},
      {"fr", "french"},  {"it", "italian"},  {"es", "spanish"},      {"pt", "portuguese"}};
  for (const auto& [code, name] : names)
    if (tag == code) return name;
  return "english";
}

std::unique_ptr<audio::ml::MLFeatureProvider> ParakeetASRModel::runEncoder(const ArrayPtr& mel, int64_t length) {
  // The pointer is null after unload.
  if (!encoder_) throw AudioModelError::inferenceFailed("encoder", "the model is unloaded");
  auto lengthArray = MLMultiArray::make({1}, audio::ml::MLMultiArrayDataType::int32);
  // The encoder kind declares its length as an int32 array of one element, not as a scalar.
  lengthArray->data<int32_t>()[0] = static_cast<int32_t>(length);
  audio::ml::MLDictionaryFeatureProvider input(std::map<std::string, ArrayPtr>{{"mel", mel}, {"length", lengthArray}});
  return encoder_->prediction(input);
}

// Keeps the last targetLength frames of each mel row. Rows lie one after another in memory, so
// they are copied one by one: from 3200 frames to 3000, the first 200 of each row are skipped.
// melFrames must be at least targetLength. The returned length is the new frame count, as the
// whole result is taken as valid.
std::pair<ParakeetASRModel::ArrayPtr, int64_t> ParakeetASRModel::truncateMel(const ArrayPtr& mel, int64_t melFrames,
                                                                             int64_t targetLength) {
  const int64_t rows = config_.numMelBins;
  auto out = MLMultiArray::make({1, rows, targetLength}, mel->dataType());
  // Offsets are counted in bytes, so the copy works for any element type.
  const size_t element = audio::ml::elementSize(mel->dataType());
  const auto* src = static_cast<const unsigned char*>(mel->dataPointer());
  auto* dst = static_cast<unsigned char*>(out->dataPointer());
  for (int64_t r = 0; r < rows; ++r)
    std::memcpy(dst + static_cast<size_t>(r * targetLength) * element,
                src + static_cast<size_t>(r * melFrames + melFrames - targetLength) * element,
                static_cast<size_t>(targetLength) * element);
  return {out, targetLength};
}

std::pair<ParakeetASRModel::ArrayPtr, int64_t> ParakeetASRModel::padMelToSupportedShape(const ArrayPtr& mel,
                                                                                        int64_t actualLength) {
  const int64_t frames = mel->shape()[2];
  const int64_t largest = supportedMelLengths_.empty() ? 0 : supportedMelLengths_.back();
  if (frames > largest) {
    AudioLog::inference.notice("Parakeet: mel " + std::to_string(frames) + " > max " + std::to_string(largest) +
                               "; truncating to last " + std::to_string(largest) + " frames");
    return truncateMel(mel, frames, largest);
  }
  // The lengths ascend, so the first one not below frames needs the least padding: with the
  // default lengths, 620 frames go to 750. The actual length is returned unchanged, so that the
  // encoder can tell valid frames from padding.
  for (int64_t c : supportedMelLengths_) {
    if (c < frames) continue;
    if (c == frames) return {mel, actualLength};
    const int64_t rows = config_.numMelBins;
    auto out = MLMultiArray::make({1, rows, c}, mel->dataType());
    const size_t element = audio::ml::elementSize(mel->dataType());
    const auto* src = static_cast<const unsigned char*>(mel->dataPointer());
    auto* dst = static_cast<unsigned char*>(out->dataPointer());
    // The row stride changes from frames to c, so a single copy of the whole block would put every
    // row after the first in the wrong place.
    for (int64_t r = 0; r < rows; ++r)
      std::memcpy(dst + static_cast<size_t>(r * c) * element, src + static_cast<size_t>(r * frames) * element,
                  static_cast<size_t>(frames) * element);
    return {out, actualLength};
  }
  // Reached only when there are no supported lengths and the mel has no frames; otherwise a branch
  // above has returned.
  throw AudioModelError::inferenceFailed("mel padding", "No supported shape >= " + std::to_string(frames) +
                                                            " frames in " + listText(supportedMelLengths_));
}

TDTDecodeResult ParakeetASRModel::encodeAndDecodeWindow(const ArrayPtr& mel, int64_t actualLength,
                                                        const std::set<int64_t>& maskedTokenIds) {
  auto [padded, length] = padMelToSupportedShape(mel, actualLength);
  auto features = runEncoder(padded, length);
  auto encoded = features->multiArray("encoded");
  auto encodedLength = features->multiArray("encoded_length");
  if (!encoded || !encodedLength)
    throw AudioModelError::inferenceFailed("encoder", "the encoder gave no \"encoded\" or \"encoded_length\" output");
  // The reported length is capped by the frames the array really holds, so the decoder cannot read
  // past its end: 384000 values of width 1024 are 375 frames. The inner max avoids a division by
  // zero.
  const int64_t frames =
      std::min(encodedLength->intAt(0), encoded->count() / std::max<int64_t>(config_.encoderHidden, 1));
  // Built anew for each window, so whatever state it keeps does not carry over from the window
  // before.
  TDTGreedyDecoder decoder(config_, decoder_, joint_, vocabulary_, maskedTokenIds);
  return decoder.decode(*encoded, frames);
}

std::string ParakeetASRModel::transcribeAudio(const std::vector<float>& input, int64_t sampleRate,
                                              const std::optional<std::string>& language) {
  std::vector<float> resampled;
  // Pointing at the input avoids a copy when its rate already matches.
  const std::vector<float>* samplesPtr = &input;
  if (sampleRate != config_.sampleRate) {
    resampled =
        audio::AudioFileLoader::resample(input, sampleRate, config_.sampleRate, audio::ResampleQuality::standard);
    samplesPtr = &resampled;
  }
  const std::vector<float>& samples = *samplesPtr;
  if (samples.empty()) throw AudioModelError::inferenceFailed("mel extraction", "Audio is empty");

  const int64_t n = static_cast<int64_t>(samples.size());
  const int64_t hop = config_.hopLength;
  // Counts whole hops: 16000 samples with hop 160 are 100 mel frames. Samples after the last whole
  // hop still reach the final window through n.
  const int64_t valid = n / hop;
  const int64_t window = supportedMelLengths_.empty() ? std::max<int64_t>(1, valid) : supportedMelLengths_.back();
  // Overlap is used only if the longest supported length is at most 500 frames and the recording
  // does not fit into one window. With a longest length of 3000, windows are decoded without
  // overlap.
  const bool overlap = window < 501 && window < valid;
  // The decoder's largest duration in mel frames: a largest bin of 4 with factor 8 gives 32.
  // Shorter windows are not decoded a second time.
  const int64_t retryFrames = std::max<int64_t>(1, config_.largestDurationBin() * config_.subsamplingFactor);
  // Thirty seconds in mel frames; at 16000 Hz with hop 160 that is 3000.
  const int64_t contextFrames = config_.sampleRate * 30 / hop;
  // The same largest duration in seconds, for the stitcher: 4 × 160 × 8 / 16000 = 0.32 s.
  const double edgeContext = static_cast<double>(config_.largestDurationBin() * hop * config_.subsamplingFactor) /
                             static_cast<double>(config_.sampleRate);
  const double rate = static_cast<double>(config_.sampleRate);
  const std::vector<int64_t> starts = ParakeetWindowPlan::starts(valid, window, overlap);

  // A language given by the caller wins over languageOverride, but one made of blanks counts as
  // not given.
  std::optional<std::string> allowed;
  if (language && !trimmed(*language, " \t\n\r\v\f").empty())
    allowed = trimmed(*language, " \t\n\r\v\f");
  else
    allowed = languageOverride;
  const std::set<int64_t> masked = vocabulary_.maskedLanguageTokenIds(allowed);

  // Mel of a wider stretch around a window, covering frames first up to but not including end of
  // the recording. It is kept across iterations, so that later windows inside the stretch can use
  // it again.
  struct RetryContext {
    ArrayPtr mel;
    int64_t first, end;
  };
  std::optional<RetryContext> retry;
  int64_t decodedWindows = 0, retries = 0;
  double melTime = 0, inferenceTime = 0;
  std::vector<int64_t> allTokens;
  std::vector<float> allLogProbs;
  std::vector<double> allStarts, allEnds;
  ParakeetWindowStitcher stitcher(edgeContext);

  for (int64_t s : starts) {
    // The window start s counts mel frames, while a and e count samples; e stops at the end of the
    // audio, so the last window may be short.
    const int64_t a = s * hop;
    const int64_t e = std::min(n, a + window * hop);
    const double startTime = static_cast<double>(a) / rate, endTime = static_cast<double>(e) / rate;
    // A window that ends inside what the stitcher has already covered would add nothing, so it is
    // skipped before the costly steps.
    if (overlap && stitcher.coveredEnd() && endTime <= *stitcher.coveredEnd()) continue;

    const double t0 = now();
    const std::vector<float> piece(samples.begin() + a, samples.begin() + e);
    auto features = melPreprocessor_.extract(piece, window);
    // A window too short for one mel frame ends the loop; the results of earlier windows are kept.
    if (features.melLength == 0) break;
    auto mel = MelPreprocessor::slice(features.mel, 0, features.melLength);
    const double t1 = now();
    melTime += t1 - t0;
    TDTDecodeResult result = encodeAndDecodeWindow(mel, features.melLength, masked);

    double contextTime = 0;
    // Windows at multiples of the window length are primary: with 500 frames, 0, 500 and 1000 are,
    // and 250 is not.
    const bool primary = s % window == 0;
    const bool sound = std::any_of(piece.begin(), piece.end(), [](float v) { return v != 0.0f; });
    // A primary window that gave no tokens although it has non-zero samples is decoded again with
    // mel computed over a wider context. Pure digital silence is left alone, since an empty result
    // is right there.
    if (overlap && primary && features.melLength >= retryFrames && result.tokens.empty() && sound) {
      // The kept context serves again only if it spans the whole window.
      if (!retry || retry->first > s || retry->end < s + features.melLength) {
        const double c0 = now();
        const int64_t length = std::min(std::max(contextFrames, window), valid);
        // Centres the context on the window and shifts it to stay inside the recording. With 10000
        // valid frames, a context of 3000 and a window of 500, s = 5000 gives 3750 to 6750, s = 0
        // gives 0 to 3000, and s = 9500 gives 7000 to 10000.
        int64_t first = s - (length - features.melLength) / 2;
        first = std::max<int64_t>(std::min(first, valid - length), 0);
        const int64_t end = first + length;
        // A context reaching the last frame also takes the samples after the last whole hop.
        const int64_t sampleEnd = end == valid ? n : end * hop;
        const std::vector<float> context(samples.begin() + first * hop, samples.begin() + sampleEnd);
        retry = RetryContext{melPreprocessor_.extract(context).mel, first, end};
        contextTime = now() - c0;
        melTime += contextTime;
      }
      // Subtracting first turns a frame of the recording into one of the context: 5000 − 3750 =
      // 1250.
      auto part = MelPreprocessor::slice(retry->mel, s - retry->first, features.melLength);
      result = encodeAndDecodeWindow(part, features.melLength, masked);
      ++retries;
    }
    // Building the context happened after t1 but was counted as mel time, so it is taken out here.
    inferenceTime += now() - t1 - contextTime;

    const std::vector<double> tokenStarts = absoluteTokenTimes(s, result.tokenFrames, config_);
    std::vector<int64_t> endFrames;
    // Stops at the shorter list, so a token without a duration gets no end frame. A token at frame
    // 10 with duration 2 ends at frame 12.
    for (size_t i = 0; i < std::min(result.tokenFrames.size(), result.tokenDurations.size()); ++i)
      endFrames.push_back(result.tokenFrames[i] + result.tokenDurations[i]);
    const std::vector<double> tokenEnds = absoluteTokenTimes(s, endFrames, config_);
    if (overlap) {
      // The stitcher merges timed words, so tokens are grouped into words for each window. Without
      // overlap they are pooled and grouped after the loop, so that pieces of a word from two
      // windows can still join.
      auto words = vocabulary_.decodeTimedWords(result.tokens, result.tokenLogProbs, tokenStarts, tokenEnds, true);
      stitcher.append(words, startTime, endTime, primary);
    } else {
      allTokens.insert(allTokens.end(), result.tokens.begin(), result.tokens.end());
      allLogProbs.insert(allLogProbs.end(), result.tokenLogProbs.begin(), result.tokenLogProbs.end());
      allStarts.insert(allStarts.end(), tokenStarts.begin(), tokenStarts.end());
      allEnds.insert(allEnds.end(), tokenEnds.begin(), tokenEnds.end());
    }
    ++decodedWindows;
  }
  AudioLog::inference.debug("Parakeet: decoded " + std::to_string(decodedWindows) + " audio windows of at most " +
                            std::to_string(window) + " mel frames with " + std::to_string(retries) +
                            " normalization retries");

  std::string text;
  std::vector<audio::WordConfidence> words;
  std::vector<float> logProbs;
  if (overlap) {
    const auto merged = stitcher.finalized(static_cast<double>(n) / rate);
    // Text, words and log probabilities come from the same merged list, so tokens of words the
    // stitcher dropped do not count towards the confidence.
    for (size_t i = 0; i < merged.size(); ++i) {
      text += (i ? " " : "") + merged[i].value.word;
      words.push_back(merged[i].value);
      logProbs.insert(logProbs.end(), merged[i].tokenLogProbs.begin(), merged[i].tokenLogProbs.end());
    }
  } else {
    text = vocabulary_.decode(allTokens);
    for (auto& w : vocabulary_.decodeTimedWords(allTokens, allLogProbs, allStarts, allEnds, true))
      words.push_back(std::move(w.value));
    logProbs = std::move(allLogProbs);
  }
  // Stored only once decoding has succeeded; an exception before this point leaves the previous
  // values in place.
  lastWordConfidences_ = std::move(words);
  lastConfidence_ = meanConfidence(logProbs);
  AudioLog::inference.debug("Parakeet: mel=" + milliseconds(melTime) + "ms infer=" + milliseconds(inferenceTime) +
                            "ms (" + std::to_string(logProbs.size()) + " tokens, " + std::to_string(valid) +
                            " mel frames)");
  return text;
}

}  // namespace parakeet
