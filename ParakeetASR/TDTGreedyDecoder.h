#pragma once
// Greedy decoding of a token-and-duration transducer: at each encoder frame the joint network
// scores the next token and, separately, how many frames to move on; the prediction network's
// state advances after every non-blank token.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AudioCommon/CoreML/MLFeatureProvider.h"
#include "AudioCommon/CoreML/MLModel.h"
#include "ParakeetASR/ParakeetConfig.h"
#include "ParakeetASR/ParakeetVocabulary.h"

namespace parakeet {

// A provider whose entries the decoder replaces between predictions, so no provider is made per step.
class ReusableFeatureProvider : public audio::ml::MLFeatureProvider {
 public:
  explicit ReusableFeatureProvider(const std::map<std::string, std::shared_ptr<audio::ml::MLMultiArray>>& arrays);
  std::set<std::string> featureNames() const override { return featureNames_; }
  std::optional<audio::ml::MLFeatureValue> featureValueFor(const std::string& name) const override;
  std::map<std::string, audio::ml::MLFeatureValue> values;

 private:
  std::set<std::string> featureNames_;
};

struct TDTDecodeResult {
  std::vector<int64_t> tokens;
  std::vector<float> tokenLogProbs;
  std::vector<int64_t> tokenFrames;     // encoder frame of each token
  std::vector<int64_t> tokenDurations;  // duration predicted with each token
  float confidence = 0;
};

class TDTGreedyDecoder {
 public:
  static constexpr int kMaxSymbolsPerFrame = 10;

  TDTGreedyDecoder(ParakeetConfig config, std::shared_ptr<audio::ml::MLModel> decoder,
                   std::shared_ptr<audio::ml::MLModel> joint, const ParakeetVocabulary& vocabulary,
                   std::set<int64_t> maskedTokenIds);

  // `encoded` is [1, T, encoderHidden] float16 (frame t at t × encoderHidden); `encodedLength` ≤ T.
  // Fails with the runtime's error of any prediction, or AudioModelError::inferenceFailed for
  // outputs the models do not give or sizes that do not fit the configuration.
  TDTDecodeResult decode(const audio::ml::MLMultiArray& encoded, int64_t encodedLength) const;

 private:
  ParakeetConfig config_;
  std::shared_ptr<audio::ml::MLModel> decoder_;
  std::shared_ptr<audio::ml::MLModel> joint_;
  const ParakeetVocabulary& vocabulary_;
  std::set<int64_t> maskedTokenIds_;
};

}  // namespace parakeet
