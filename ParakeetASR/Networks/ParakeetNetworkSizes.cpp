/*
 * Converts the size structs to and from JSON and derives the shape of the encoder's subsampled
 * output. Each fromJson reads its numbers through a checking helper that throws
 * std::invalid_argument, so the struct defaults never stand in for a missing key; the relations
 * between sizes are tested after that. toJson writes the same keys, so valid sizes survive a round
 * trip.
 */
#include "ParakeetASR/Networks/ParakeetNetworkSizes.h"

#include <stdexcept>

namespace parakeet {
namespace {

// A number written as 8.0 is refused, because is_number_integer holds only for JSON integers. The
// contains test must come first: indexing a const object with a missing key is undefined.
int64_t positive(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number_integer() || j[key].get<int64_t>() < 1)
    throw std::invalid_argument(std::string("network size '") + key + "' is missing or not a positive integer");
  return j[key].get<int64_t>();
}

bool flag(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_boolean())
    throw std::invalid_argument(std::string("network flag '") + key + "' is missing or not true/false");
  return j[key].get<bool>();
}

// For n = 0 the division truncates to 0 and the result is 1, so callers must treat zero
// themselves.
int64_t stridedLength(int64_t n) { return (n - 1) / 2 + 1; }  // kernel 3, stride 2, padding 1

}  // namespace

// 128 bins with factor 8 pass three stages: 64, 32, 16.
int64_t EncoderSizes::subsampledBins() const {
  int64_t f = melBins;
  for (int64_t s = subsamplingFactor; s > 1; s /= 2) f = stridedLength(f);
  return f;
}

// 100 frames with factor 8 become 50, 25, 13. The test for zero keeps an empty input at zero
// frames.
int64_t EncoderSizes::subsampledLength(int64_t frames) const {
  int64_t t = frames;
  for (int64_t s = subsamplingFactor; s > 1; s /= 2) t = t > 0 ? stridedLength(t) : 0;
  return t;
}

EncoderSizes EncoderSizes::fromJson(const nlohmann::json& j) {
  EncoderSizes s;
  s.melBins = positive(j, "mel_bins");
  s.dModel = positive(j, "d_model");
  s.layers = positive(j, "layers");
  s.heads = positive(j, "heads");
  s.ffExpansion = positive(j, "ff_expansion");
  s.convKernel = positive(j, "conv_kernel");
  s.subsamplingFactor = positive(j, "subsampling_factor");
  s.subsamplingChannels = positive(j, "subsampling_channels");
  s.xscaling = flag(j, "xscaling");
  s.useBias = flag(j, "use_bias");
  s.maxFrames = positive(j, "max_frames");
  // headDim divides without a remainder only then; otherwise heads × headDim would fall short of
  // dModel.
  if (s.dModel % s.heads != 0) throw std::invalid_argument("d_model is not a multiple of heads");
  // Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, 6 & 5 is 4.
  // Factor 1 is refused too, as it would give no stage.
  if ((s.subsamplingFactor & (s.subsamplingFactor - 1)) != 0 || s.subsamplingFactor < 2)
    throw std::invalid_argument("subsampling_factor is not a power of two");
  if (s.convKernel % 2 == 0) throw std::invalid_argument("conv_kernel is not odd");
  return s;
}

nlohmann::json EncoderSizes::toJson() const {
  return {{"mel_bins", melBins},
          {"d_model", dModel},
          {"layers", layers},
          {"heads", heads},
          {"ff_expansion", ffExpansion},
          {"conv_kernel", convKernel},
          {"subsampling_factor", subsamplingFactor},
          {"subsampling_channels", subsamplingChannels},
          {"xscaling", xscaling},
          {"use_bias", useBias},
          {"max_frames", maxFrames}};
}

DecoderSizes DecoderSizes::fromJson(const nlohmann::json& j) {
  DecoderSizes s;
  s.vocabSize = positive(j, "vocab_size");
  s.hidden = positive(j, "hidden");
  s.layers = positive(j, "layers");
  return s;
}

nlohmann::json DecoderSizes::toJson() const {
  return {{"vocab_size", vocabSize}, {"hidden", hidden}, {"layers", layers}};
}

JointSizes JointSizes::fromJson(const nlohmann::json& j) {
  JointSizes s;
  s.encoderHidden = positive(j, "encoder_hidden");
  s.decoderHidden = positive(j, "decoder_hidden");
  s.jointHidden = positive(j, "joint_hidden");
  s.vocabSize = positive(j, "vocab_size");
  s.durations = positive(j, "durations");
  if (!j.contains("activation") || !j["activation"].is_string())
    throw std::invalid_argument("network 'activation' is missing");
  s.activation = j["activation"].get<std::string>();
  // JointNetwork treats whatever is neither relu nor tanh as sigmoid, so an unknown name has to be
  // stopped here.
  if (s.activation != "relu" && s.activation != "tanh" && s.activation != "sigmoid")
    throw std::invalid_argument("unknown joint activation '" + s.activation + "'");
  return s;
}

nlohmann::json JointSizes::toJson() const {
  return {{"encoder_hidden", encoderHidden}, {"decoder_hidden", decoderHidden}, {"joint_hidden", jointHidden},
          {"vocab_size", vocabSize},         {"durations", durations},          {"activation", activation}};
}

}  // namespace parakeet
