#include "WhisperASR/Networks/WhisperSizes.h"

#include <stdexcept>

namespace whisper {
namespace {

int64_t positive(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number_integer() || j[key].get<int64_t>() < 1)
    throw std::invalid_argument(std::string("network size '") + key + "' is missing or not a positive integer");
  return j[key].get<int64_t>();
}

}  // namespace

WhisperSizes WhisperSizes::fromJson(const nlohmann::json& j) {
  WhisperSizes s;
  s.melBins = positive(j, "mel_bins");
  s.dModel = positive(j, "d_model");
  s.encoderLayers = positive(j, "encoder_layers");
  s.decoderLayers = positive(j, "decoder_layers");
  s.encoderHeads = positive(j, "encoder_heads");
  s.decoderHeads = positive(j, "decoder_heads");
  s.encoderFfn = positive(j, "encoder_ffn");
  s.decoderFfn = positive(j, "decoder_ffn");
  s.vocabSize = positive(j, "vocab_size");
  s.sourcePositions = positive(j, "source_positions");
  s.targetPositions = positive(j, "target_positions");
  s.cacheLength = positive(j, "cache_length");
  if (s.dModel % s.encoderHeads != 0 || s.dModel % s.decoderHeads != 0)
    throw std::invalid_argument("d_model is not a multiple of the head counts");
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
