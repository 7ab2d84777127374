#pragma once
// The hyper-parameters of a Parakeet-TDT bundle: front-end sizes, network widths, vocabulary, blank
// and duration bins. Read from the bundle's "config.json" (keys are the field names themselves);
// the defaults are used only when the bundle has no such file.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace parakeet {

struct ParakeetConfig {
  int64_t numMelBins = 128;
  int64_t sampleRate = 16000;
  int64_t nFFT = 512;  // as published; the front end always uses 512
  int64_t hopLength = 160;
  int64_t winLength = 400;
  float preEmphasis = 0.97f;
  int64_t encoderHidden = 1024;
  int64_t encoderLayers = 24;  // informational
  int64_t subsamplingFactor = 8;
  int64_t decoderHidden = 640;
  int64_t decoderLayers = 2;
  int64_t vocabSize = 8192;
  int64_t blankTokenId = 8192;  // the extra id after the vocabulary
  int64_t numDurationBins = 5;
  std::vector<int64_t> durationBins{0, 1, 2, 3, 4};

  static const ParakeetConfig& defaults();

  // Every key is required; unknown keys are ignored. Throws ParakeetConfigError naming the key.
  static ParakeetConfig fromJson(const nlohmann::json& json);
  static ParakeetConfig fromJsonText(const std::string& text);
  // All fifteen keys in declared order.
  nlohmann::ordered_json toJson() const;

  // The largest duration bin, or 1 when there are none.
  int64_t largestDurationBin() const;
  bool operator==(const ParakeetConfig&) const = default;
};

// A "config.json" that is malformed, lacks a key or holds a value of the wrong type.
class ParakeetConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace parakeet
