/*
 * Adapts the three networks to the compiled-model runtime. Each CompiledNetwork subclass reads its
 * sizes from the context, builds and loads its network in the constructor, and in predict maps
 * named input features to a call and the results to named outputs. registerParakeetNetworks ties a
 * factory for each to its kind name and has to run before such a folder is loaded. The description
 * functions declare the same feature names with their types and shapes, so a name changed in
 * predict must change there too.
 */
#include "ParakeetASR/Networks/ParakeetNetworks.h"

#include <mutex>

#include "AudioCommon/CoreML/CompiledNetwork.h"
#include "AudioCommon/CoreML/NetworkWeights.h"
#include "ParakeetASR/Networks/FastConformerEncoder.h"
#include "ParakeetASR/Networks/JointNetwork.h"
#include "ParakeetASR/Networks/PredictionNetwork.h"
#include "Tensor/Ops.h"

namespace parakeet {
namespace {

using audio::ml::CompiledNetwork;
using audio::ml::MLMultiArrayDataType;
using tensor::Array;
using Features = std::map<std::string, Array>;

class EncoderNetwork : public CompiledNetwork {
 public:
  explicit EncoderNetwork(const audio::ml::NetworkContext& c)
      : encoder_(std::make_shared<FastConformerEncoder>(EncoderSizes::fromJson(c.network))) {
    encoder_->load(c.weights, audio::ml::computeDtype(c.precision));
  }
  Features predict(const Features& in) const override {
    const Array& mel = in.at("mel");
    const int64_t frames = mel.shape(2);
    // Keeps the encoder's precondition that valid frames do not exceed the mel's frames: a length
    // of 120 for 100 frames becomes 100, a negative one 0.
    const int64_t valid = std::clamp<int64_t>(in.at("length").item<int64_t>(), 0, frames);
    auto out = (*encoder_)(mel, valid);
    return {{"encoded", out.encoded},
            {"encoded_length", Array::fromVector(std::vector<int32_t>{int32_t(out.length)}, {1})}};
  }

 private:
  std::shared_ptr<FastConformerEncoder> encoder_;
};

// The recurrent state belongs to the caller: h_out and c_out of one step have to be passed as h
// and c of the next.
class PredictionNetworkKind : public CompiledNetwork {
 public:
  explicit PredictionNetworkKind(const audio::ml::NetworkContext& c)
      : net_(std::make_shared<PredictionNetwork>(DecoderSizes::fromJson(c.network))) {
    // Takes no compute dtype, unlike the other two kinds, because this network runs in float32
    // whatever precision the context names.
    net_->load(c.weights);
  }
  Features predict(const Features& in) const override {
    auto step = (*net_)(in.at("token").item<int32_t>(), in.at("h"), in.at("c"));
    return {{"decoder_output", step.output}, {"h_out", step.h}, {"c_out", step.c}};
  }

 private:
  std::shared_ptr<PredictionNetwork> net_;
};

class JointNetworkKind : public CompiledNetwork {
 public:
  explicit JointNetworkKind(const audio::ml::NetworkContext& c)
      : net_(std::make_shared<JointNetwork>(JointSizes::fromJson(c.network))) {
    net_->load(c.weights, audio::ml::computeDtype(c.precision));
  }
  Features predict(const Features& in) const override {
    auto [tokens, durations] = (*net_)(in.at("encoder_output"), in.at("decoder_output"));
    return {{"token_logits", tokens}, {"duration_logits", durations}};
  }

 private:
  std::shared_ptr<JointNetwork> net_;
};

template <typename Kind>
audio::ml::NetworkFactory factory() {
  // The lambda captures nothing, since Kind is fixed by the template argument, and it makes a new
  // network for each context.
  return
      [](const audio::ml::NetworkContext& c) -> std::unique_ptr<CompiledNetwork> { return std::make_unique<Kind>(c); };
}

}  // namespace

void registerParakeetNetworks() {
  static std::once_flag once;
  // Concurrent first callers wait here until the three kinds are added. If an add threw, the flag
  // would stay unset and the next call would try again.
  std::call_once(once, [] {
    audio::ml::NetworkRegistry::add(kEncoderKind, factory<EncoderNetwork>());
    audio::ml::NetworkRegistry::add(kPredictionKind, factory<PredictionNetworkKind>());
    audio::ml::NetworkRegistry::add(kJointKind, factory<JointNetworkKind>());
  });
}

audio::ml::MLModelDescription encoderDescription(const EncoderSizes& s) {
  audio::ml::MLModelDescription d;
  d.inputs = {
      audio::ml::rangeFeature("mel", MLMultiArrayDataType::float16, {{1, 1}, {s.melBins, s.melBins}, {1, s.maxFrames}}),
      audio::ml::fixedFeature("length", MLMultiArrayDataType::int32, {1})};
  // The longest mel sets the upper bound of the output: 3000 frames with factor 8 give 375. The
  // lower bound is 1, as a single mel frame still yields one encoder frame.
  const int64_t frames = s.subsampledLength(s.maxFrames);
  d.outputs = {
      audio::ml::rangeFeature("encoded", MLMultiArrayDataType::float16, {{1, 1}, {1, frames}, {s.dModel, s.dModel}}),
      audio::ml::fixedFeature("encoded_length", MLMultiArrayDataType::int32, {1})};
  return d;
}

audio::ml::MLModelDescription predictionDescription(const DecoderSizes& s) {
  audio::ml::MLModelDescription d;
  // Inputs and outputs share this shape, so the state of one step fits the next without reshaping.
  const std::vector<int64_t> state{s.layers, 1, s.hidden};
  d.inputs = {audio::ml::fixedFeature("token", MLMultiArrayDataType::int32, {1, 1}),
              audio::ml::fixedFeature("h", MLMultiArrayDataType::float16, state),
              audio::ml::fixedFeature("c", MLMultiArrayDataType::float16, state)};
  d.outputs = {audio::ml::fixedFeature("decoder_output", MLMultiArrayDataType::float16, {1, 1, s.hidden}),
               audio::ml::fixedFeature("h_out", MLMultiArrayDataType::float16, state),
               audio::ml::fixedFeature("c_out", MLMultiArrayDataType::float16, state)};
  return d;
}

audio::ml::MLModelDescription jointDescription(const JointSizes& s) {
  audio::ml::MLModelDescription d;
  d.inputs = {audio::ml::fixedFeature("encoder_output", MLMultiArrayDataType::float16, {1, 1, s.encoderHidden}),
              audio::ml::fixedFeature("decoder_output", MLMultiArrayDataType::float16, {1, 1, s.decoderHidden})};
  d.outputs = {audio::ml::fixedFeature("token_logits", MLMultiArrayDataType::float16, {1, 1, s.vocabSize + 1}),
               audio::ml::fixedFeature("duration_logits", MLMultiArrayDataType::float16, {1, 1, s.durations})};
  return d;
}

}  // namespace parakeet
