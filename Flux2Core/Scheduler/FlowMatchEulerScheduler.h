#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Tensor/Array.h"

namespace flux2 {

// The time shift of the schedule for an image of `imageSeqLen` tokens and `numSteps` steps: the
// linear fit for 200 steps at N = 200 and for 10 steps at N = 10, interpolated in N; above 4300
// tokens the 200-step fit alone.
float computeEmpiricalMu(int64_t imageSeqLen, int64_t numSteps);

// Rectified-flow sampling: descending noise levels (sigmas, ending in 0) shifted by the
// empirical mu, and one Euler step per schedule entry. The position in the schedule comes from
// the step counter alone, so `step` must be called once per entry and in order.
class FlowMatchEulerScheduler {
 public:
  FlowMatchEulerScheduler(int64_t numTrainTimesteps = 1000, float shift = 1.0f);
  virtual ~FlowMatchEulerScheduler() = default;

  const std::vector<float>& timesteps() const { return timesteps_; }
  const std::vector<float>& sigmas() const { return sigmas_; }
  int64_t stepIndex() const { return stepIndex_; }
  int64_t numTrainTimesteps() const { return numTrainTimesteps_; }
  float shift() const { return shift_; }

  // A schedule of `numInferenceSteps` steps (a negative count counts as 0) for an image of
  // `imageSeqLen` tokens (4096 when absent). A strength below 1 (clamped to [0.01, 1], NaN
  // counting as 1) drops the first steps; returns how many were dropped.
  virtual int64_t setTimesteps(int64_t numInferenceSteps, std::optional<int64_t> imageSeqLen = std::nullopt,
                               float strength = 1.0f);
  // Uses the list as it is, with a terminal 0 appended when it does not end in 0; an empty list
  // changes nothing.
  virtual void setCustomSigmas(const std::vector<float>& sigmas);

  virtual float initialSigma() const;
  // sample + (next sigma − sigma) · modelOutput, and the counter moves on; the sample unchanged
  // once the schedule is exhausted. `timestep` plays no part.
  virtual tensor::Array step(const tensor::Array& modelOutput, float timestep, const tensor::Array& sample);
  virtual float currentSigma() const;
  virtual float initNoiseSigma(float timestep) const { return 1.0f; }
  virtual tensor::Array scaleModelInput(const tensor::Array& sample, float timestep) const { return sample; }
  // (1 − t / numTrainTimesteps) · original + (t / numTrainTimesteps) · noise.
  virtual tensor::Array addNoise(const tensor::Array& originalSamples, const tensor::Array& noise,
                                 float timestep) const;
  // (1 − sigma) · sample + sigma · noise.
  virtual tensor::Array scaleNoise(const tensor::Array& sample, float sigma, const tensor::Array& noise) const;
  // The flow-matching training target: noise − sample.
  virtual tensor::Array getVelocity(const tensor::Array& sample, const tensor::Array& noise, float timestep) const;
  virtual void reset() { stepIndex_ = 0; }

  float progress() const;
  int64_t remainingSteps() const;

 private:
  void setSchedule(std::vector<float> sigmas);

  int64_t numTrainTimesteps_;
  float shift_;
  std::vector<float> timesteps_;
  std::vector<float> sigmas_;
  int64_t stepIndex_ = 0;
};

}  // namespace flux2
