/*
 * Decodes encoder frames into tokens greedily, taking the best token and the best duration at each
 * step. The decoder network carries the token history in h and c, and the joint network scores one
 * encoder frame against the decoder's latest output. A blank only moves time on; any other token
 * is fed back to the decoder before the joint runs again. The duration then says how many frames
 * to skip, and zero stays on the same frame for another token.
 */
#include "ParakeetASR/TDTGreedyDecoder.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "AudioCommon/AudioModelError.h"

namespace parakeet {
namespace {

using audio::ml::MLMultiArray;
using audio::ml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> output(const audio::ml::MLFeatureProvider& out, const char* name, const char* model) {
  auto array = out.multiArray(name);
  if (!array)
    throw audio::AudioModelError::inferenceFailed("TDT decoding",
                                                  std::string(model) + " gave no '" + name + "' output");
  return array;
}

// Copies `count` values of any float type into 32-bit floats.
void toFloats(const MLMultiArray& a, int64_t count, float* dst) {
  // Checked first because both copies below read `count` values without looking at the array's
  // length.
  if (a.count() < count) throw audio::AudioModelError::inferenceFailed("TDT decoding", "joint output is too short");
  if (a.dataType() == MLMultiArrayDataType::float32) {
    std::memcpy(dst, a.dataPointer(), static_cast<size_t>(count) * sizeof(float));
    return;
  }
  for (int64_t i = 0; i < count; ++i) dst[i] = a.floatAt(i);
}

// Index of the largest value among ids not masked; the lowest index among equal maxima.
int64_t argmaxUnmasked(float* logits, int64_t count, const std::set<int64_t>& masked) {
  // Overwrites the caller's logits, so anything that needs the original values must be computed
  // before this call.
  for (int64_t id : masked)
    if (id >= 0 && id < count) logits[id] = -std::numeric_limits<float>::max();
  int64_t best = 0;
  for (int64_t i = 1; i < count; ++i)
    if (logits[i] > logits[best]) best = i;
  return best;
}

}  // namespace

// The set of names is fixed here, while the entries of `values` can be replaced between
// predictions without building a new provider.
ReusableFeatureProvider::ReusableFeatureProvider(
    const std::map<std::string, std::shared_ptr<audio::ml::MLMultiArray>>& arrays) {
  for (const auto& [name, array] : arrays) {
    featureNames_.insert(name);
    values[name] = audio::ml::MLFeatureValue::featureValueWithMultiArray(array);
  }
}

std::optional<audio::ml::MLFeatureValue> ReusableFeatureProvider::featureValueFor(const std::string& name) const {
  auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

TDTGreedyDecoder::TDTGreedyDecoder(ParakeetConfig config, std::shared_ptr<audio::ml::MLModel> decoder,
                                   std::shared_ptr<audio::ml::MLModel> joint, const ParakeetVocabulary& vocabulary,
                                   std::set<int64_t> maskedTokenIds)
    : config_(std::move(config)),
      decoder_(std::move(decoder)),
      joint_(std::move(joint)),
      vocabulary_(vocabulary),
      maskedTokenIds_(std::move(maskedTokenIds)) {}

TDTDecodeResult TDTGreedyDecoder::decode(const MLMultiArray& encoded, int64_t encodedLength) const {
  if (!decoder_ || !joint_) throw audio::AudioModelError::inferenceFailed("TDT decoding", "the model is unloaded");
  const int64_t hidden = config_.encoderHidden;
  // One more than the vocabulary, for the blank: 8192 pieces give 8193 logits.
  const int64_t logitCount = config_.vocabSize + 1;
  const int64_t bins = config_.numDurationBins;
  // More bins than numDurationBins are accepted, but only the first numDurationBins can be chosen.
  if (bins < 1 || static_cast<int64_t>(config_.durationBins.size()) < bins)
    throw audio::AudioModelError::inferenceFailed("TDT decoding",
                                                  "the configuration has fewer duration bins than "
                                                  "numDurationBins");
  // The frames are read below as one run of float16 values, frame t starting at t * hidden, so
  // type and length must hold beforehand.
  if (encoded.dataType() != MLMultiArrayDataType::float16 || encoded.count() < encodedLength * hidden)
    throw audio::AudioModelError::inferenceFailed("TDT decoding", "encoder output does not fit encoderHidden");

  // Set-up: zero state, the blank as start symbol, one decoder run.
  auto token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
  auto h = MLMultiArray::make({config_.decoderLayers, 1, config_.decoderHidden}, MLMultiArrayDataType::float16);
  auto c = MLMultiArray::make({config_.decoderLayers, 1, config_.decoderHidden}, MLMultiArrayDataType::float16);
  std::vector<float> scratch(static_cast<size_t>(logitCount));
  std::vector<float> durations(static_cast<size_t>(bins));
  ReusableFeatureProvider decoderIn({{"token", token}, {"h", h}, {"c", c}});
  std::shared_ptr<MLMultiArray> g;
  // Advances the history by one token. The token array is rewritten in place, whereas h and c are
  // replaced by the outputs of this run and so become the input of the next.
  const auto runDecoder = [&](int64_t id) {
    token->data<int32_t>()[0] = static_cast<int32_t>(id);
    auto out = decoder_->prediction(decoderIn);
    g = output(*out, "decoder_output", "decoder");
    decoderIn.values["h"] = audio::ml::MLFeatureValue::featureValueWithMultiArray(output(*out, "h_out", "decoder"));
    decoderIn.values["c"] = audio::ml::MLFeatureValue::featureValueWithMultiArray(output(*out, "c_out", "decoder"));
  };
  // Has to come before jointIn is built, since g is null until the decoder has run once.
  runDecoder(config_.blankTokenId);

  auto frame = MLMultiArray::make({1, 1, hidden}, MLMultiArrayDataType::float16);
  ReusableFeatureProvider jointIn({{"encoder_output", frame}, {"decoder_output", g}});

  TDTDecodeResult r;
  const auto* source = encoded.data<tensor::float16_t>();
  // -1 matches no frame, so the first pass copies frame 0.
  int64_t t = 0, copied = -1;
  int symbols = 0;
  while (t < encodedLength) {
    // With duration 0 the joint runs again on the same frame; the copy is then skipped and the
    // symbol count carries on.
    if (t != copied) {
      std::memcpy(frame->dataPointer(), source + t * hidden, static_cast<size_t>(hidden) * sizeof(tensor::float16_t));
      copied = t;
      symbols = 0;
    }
    auto out = joint_->prediction(jointIn);
    toFloats(*output(*out, "token_logits", "joint"), logitCount, scratch.data());
    toFloats(*output(*out, "duration_logits", "joint"), bins, durations.data());
    int64_t j = 0;
    for (int64_t i = 1; i < bins; ++i)
      if (durations[i] > durations[j]) j = i;
    const int64_t d = config_.durationBins[static_cast<size_t>(j)];

    // The log-probability is normalised over all logits, masked ones included, so it is computed
    // before the masked ids are overwritten.
    float m = scratch[0];
    for (int64_t i = 1; i < logitCount; ++i) m = std::max(m, scratch[i]);
    double sum = 0;
    // Subtracting the maximum keeps the largest term at exp(0) = 1, so large logits cannot
    // overflow. Two logits of 2 give a sum of 2 and logNorm 2 + 0.693, hence a log-probability of
    // -0.693 each.
    for (int64_t i = 0; i < logitCount; ++i) sum += std::exp(static_cast<double>(scratch[i] - m));
    const float logNorm = m + static_cast<float>(std::log(sum));
    std::vector<float>& logits = scratch;
    const int64_t k = argmaxUnmasked(logits.data(), logitCount, maskedTokenIds_);

    if (k == config_.blankTokenId) {
      // At least one frame, because a blank with duration 0 would repeat the same step forever.
      // The decoder is not run, so its state stays at the last token.
      t += std::max<int64_t>(d, 1);
      continue;
    }
    // Special tokens and ids without a piece are left out of the result but still go to the
    // decoder below, as they are part of its history.
    if (vocabulary_.hasPiece(k) && !vocabulary_.specialTokenIds().count(k)) {
      r.tokens.push_back(k);
      r.tokenFrames.push_back(t);
      r.tokenDurations.push_back(d);
      // logNorm still includes the masked logits, so masking other tokens does not raise this
      // confidence.
      r.tokenLogProbs.push_back(logits[k] - logNorm);
    }
    runDecoder(k);
    // runDecoder points g at a new array; without this line the joint would keep scoring against
    // the previous token.
    jointIn.values["decoder_output"] = audio::ml::MLFeatureValue::featureValueWithMultiArray(g);
    ++symbols;
    // A duration of 2 at frame 10 leads to frame 12. Without a positive duration the frame is kept
    // until kMaxSymbolsPerFrame tokens have come from it, then left by force so the loop ends.
    if (d > 0)
      t += d;
    else if (symbols >= kMaxSymbolsPerFrame)
      t += 1;
  }
  // Covers the recorded tokens only, and is 0 when there are none.
  r.confidence = meanConfidence(r.tokenLogProbs);
  return r;
}

}  // namespace parakeet
