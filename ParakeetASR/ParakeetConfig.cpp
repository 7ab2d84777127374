/*
 * Turns "config.json" text into a ParakeetConfig and back, stopping at the first key that fails.
 * fromJsonText parses and hands over to fromJson, which reads key by key through field, integer
 * and size, so a missing key, a wrong type and an out-of-bounds size all end as
 * ParakeetConfigError. toJson writes the same keys, so a new setting has to be added to both.
 */
#include "ParakeetASR/ParakeetConfig.h"

#include "Platform/Json/ConfigSize.h"

namespace parakeet {
namespace {

// The reference points into `j`, so it is valid only as long as that object is.
const nlohmann::json& field(const nlohmann::json& j, const char* key) {
  auto found = j.find(key);
  if (found == j.end()) throw ParakeetConfigError(std::string("config.json: key '") + key + "' not found");
  return *found;
}

int64_t integer(const nlohmann::json& j, const char* key) {
  const auto& v = field(j, key);
  if (!v.is_number_integer()) throw ParakeetConfigError(std::string("config.json: '") + key + "' is not an integer");
  return v.get<int64_t>();
}

// A size the front end or the networks are built from, before a weight is read.
int64_t size(const nlohmann::json& j, const char* key, int64_t most) {
  try {
    return platform::ConfigSize::check(key, integer(j, key), most);
  } catch (const platform::JsonError& e) {
    // Only an out-of-bounds size is reworded here; other kinds pass on as JsonError. The
    // ParakeetConfigError from integer() is no JsonError and goes straight through.
    if (e.kind() != platform::JsonError::Kind::sizeOutOfBounds) throw;
    throw ParakeetConfigError(std::string("config.json: ") + e.what());
  }
}

}  // namespace

// Built once on the first call; the reference stays valid until the program ends.
const ParakeetConfig& ParakeetConfig::defaults() {
  static const ParakeetConfig config;
  return config;
}

ParakeetConfig ParakeetConfig::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) throw ParakeetConfigError("config.json: not a JSON object");
  ParakeetConfig c;
  c.numMelBins = size(j, "numMelBins", platform::ConfigSize::kMelBins);
  c.sampleRate = size(j, "sampleRate", platform::ConfigSize::kPositions);
  c.nFFT = size(j, "nFFT", platform::ConfigSize::kPositions);
  c.hopLength = size(j, "hopLength", platform::ConfigSize::kPositions);
  c.winLength = size(j, "winLength", platform::ConfigSize::kPositions);
  const auto& pre = field(j, "preEmphasis");
  if (!pre.is_number()) throw ParakeetConfigError("config.json: 'preEmphasis' is not a number");
  c.preEmphasis = pre.get<float>();
  c.encoderHidden = size(j, "encoderHidden", platform::ConfigSize::kWidth);
  c.encoderLayers = size(j, "encoderLayers", platform::ConfigSize::kLayers);
  c.subsamplingFactor = size(j, "subsamplingFactor", platform::ConfigSize::kLayers);
  c.decoderHidden = size(j, "decoderHidden", platform::ConfigSize::kWidth);
  c.decoderLayers = size(j, "decoderLayers", platform::ConfigSize::kLayers);
  c.vocabSize = size(j, "vocabSize", platform::ConfigSize::kVocabulary);
  // An id rather than a size, so it is read with integer() and has no upper limit to pass.
  c.blankTokenId = integer(j, "blankTokenId");
  c.numDurationBins = size(j, "numDurationBins", platform::ConfigSize::kLayers);
  const auto& bins = field(j, "durationBins");
  if (!bins.is_array()) throw ParakeetConfigError("config.json: 'durationBins' is not a list of integers");
  // The member starts out as {0, 1, 2, 3, 4}; without the clear, the file's bins would be appended
  // to those.
  c.durationBins.clear();
  for (const auto& b : bins) {
    if (!b.is_number_integer()) throw ParakeetConfigError("config.json: 'durationBins' is not a list of integers");
    c.durationBins.push_back(b.get<int64_t>());
  }
  return c;
}

ParakeetConfig ParakeetConfig::fromJsonText(const std::string& text) {
  // With exceptions switched off, a syntax error comes back as a discarded value, tested on the
  // next line.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) throw ParakeetConfigError("config.json: not valid JSON");
  return fromJson(j);
}

nlohmann::ordered_json ParakeetConfig::toJson() const {
  nlohmann::ordered_json j;
  j["numMelBins"] = numMelBins;
  j["sampleRate"] = sampleRate;
  j["nFFT"] = nFFT;
  j["hopLength"] = hopLength;
  j["winLength"] = winLength;
  // The float is widened to double: 0.97f is written as 0.9700000286102295, and fromJson's
  // get<float>() gives back the same float.
  j["preEmphasis"] = preEmphasis;
  j["encoderHidden"] = encoderHidden;
  j["encoderLayers"] = encoderLayers;
  j["subsamplingFactor"] = subsamplingFactor;
  j["decoderHidden"] = decoderHidden;
  j["decoderLayers"] = decoderLayers;
  j["vocabSize"] = vocabSize;
  j["blankTokenId"] = blankTokenId;
  j["numDurationBins"] = numDurationBins;
  j["durationBins"] = durationBins;
  return j;
}

int64_t ParakeetConfig::largestDurationBin() const {
  if (durationBins.empty()) return 1;
  // Starting from the first bin rather than 0 keeps the result a member of the list.
  int64_t m = durationBins.front();
  for (int64_t b : durationBins) m = std::max(m, b);
  return m;
}

}  // namespace parakeet
