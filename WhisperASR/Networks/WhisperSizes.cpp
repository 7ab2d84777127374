/*
 * Reads the network sizes from a model folder's JSON and writes them back under the same twelve
 * keys. fromJson needs every key, so the defaults in the struct never stand in for a missing one,
 * and it checks each value alone before it compares values with each other.
 */
#include "WhisperASR/Networks/WhisperSizes.h"

#include <stdexcept>

#include "Platform/Json/ConfigSize.h"

namespace whisper {
namespace {

using platform::ConfigSize;

// The networks are built from these before a weight is read: each is bounded as well.
int64_t positive(const nlohmann::json& j, const char* key, int64_t most) {
  // The tests run in this order so that get() only sees an existing integer. A value written as
  // 4.0 is refused, as is 0.
  if (!j.contains(key) || !j[key].is_number_integer() || j[key].get<int64_t>() < 1)
    throw std::invalid_argument(std::string("network size '") + key + "' is missing or not a positive integer");
  return ConfigSize::check(key, j[key].get<int64_t>(), most);
}

}  // namespace

WhisperSizes WhisperSizes::fromJson(const nlohmann::json& j) {
  WhisperSizes s;
  s.melBins = positive(j, "mel_bins", ConfigSize::kMelBins);
  s.dModel = positive(j, "d_model", ConfigSize::kWidth);
  s.encoderLayers = positive(j, "encoder_layers", ConfigSize::kLayers);
  s.decoderLayers = positive(j, "decoder_layers", ConfigSize::kLayers);
  s.encoderHeads = positive(j, "encoder_heads", ConfigSize::kHeads);
  s.decoderHeads = positive(j, "decoder_heads", ConfigSize::kHeads);
  s.encoderFfn = positive(j, "encoder_ffn", ConfigSize::kWidth);
  s.decoderFfn = positive(j, "decoder_ffn", ConfigSize::kWidth);
  s.vocabSize = positive(j, "vocab_size", ConfigSize::kVocabulary);
  s.sourcePositions = positive(j, "source_positions", ConfigSize::kPositions);
  s.targetPositions = positive(j, "target_positions", ConfigSize::kPositions);
  s.cacheLength = positive(j, "cache_length", ConfigSize::kPositions);
  // Each head takes an equal share of the width: 1280 over 20 heads is 64, while 24 heads would
  // leave a remainder of 8. positive() has already ruled out zero, so the modulo cannot divide by
  // it.
  if (s.dModel % s.encoderHeads != 0 || s.dModel % s.decoderHeads != 0)
    throw std::invalid_argument("d_model is not a multiple of the head counts");
  // Each cached token position needs a position embedding of its own; equal lengths are allowed.
  if (s.cacheLength > s.targetPositions) throw std::invalid_argument("cache_length exceeds target_positions");
  return s;
}

nlohmann::json WhisperSizes::toJson() const {
  return {{"mel_bins", melBins},
          {"d_model", dModel},
          {"encoder_layers", encoderLayers},
          {"decoder_layers", decoderLayers},
          {"encoder_heads", encoderHeads},
          {"decoder_heads", decoderHeads},
          {"encoder_ffn", encoderFfn},
          {"decoder_ffn", decoderFfn},
          {"vocab_size", vocabSize},
          {"source_positions", sourcePositions},
          {"target_positions", targetPositions},
          {"cache_length", cacheLength}};
}

}  // namespace whisper
