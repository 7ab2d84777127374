/*
 * Builds a falling list of noise levels (sigmas) and walks a sample down it with Euler steps.
 * Either setTimesteps or setCustomSigmas installs a schedule through setSchedule, which also
 * rewinds the step counter. After that, step is called once per model prediction, and the progress
 * queries read the same counter. A schedule holds one entry more than its steps, because each step
 * needs the sigma it moves to.
 */
#include "Flux2Core/Scheduler/FlowMatchEulerScheduler.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Flux2Core/Utils/Flux2Debug.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "Tensor/Ops.h"

namespace flux2 {

using tensor::Array;

namespace {

std::string floatText(float v) { return fluxtext::json::formatFloat(v); }

// Takes an iterator range so callers can print part of a schedule; an empty range gives "[]".
std::string floatList(std::vector<float>::const_iterator begin, std::vector<float>::const_iterator end) {
  std::string text = "[";
  for (auto it = begin; it != end; ++it) {
    if (it != begin) text += ", ";
    text += floatText(*it);
  }
  return text + "]";
}

}  // namespace

float computeEmpiricalMu(int64_t imageSeqLen, int64_t numSteps) {
  const float a1 = 8.7380955e-5f, b1 = 1.8983333f;
  const float a2 = 1.6927e-4f, b2 = 0.45666665f;
  const float l = static_cast<float>(imageSeqLen);
  const float n = static_cast<float>(numSteps);
  // Above this length the result depends on the sequence length alone and the step count is
  // ignored.
  if (imageSeqLen > 4300) return a2 * l + b2;
  const float m200 = a2 * l + b2;
  const float m10 = a1 * l + b1;
  // Draws a straight line through m10 at 10 steps and m200 at 200 steps, hence the 190. For length
  // 4096 these are about 2.256 and 1.150, so 50 steps give about 2.023.
  const float slope = (m200 - m10) / 190.0f;
  const float intercept = m200 + slope * -200.0f;
  return slope * n + intercept;
}

FlowMatchEulerScheduler::FlowMatchEulerScheduler(int64_t numTrainTimesteps, float shift)
    : numTrainTimesteps_(numTrainTimesteps), shift_(shift) {}

void FlowMatchEulerScheduler::setSchedule(std::vector<float> sigmas) {
  sigmas_ = std::move(sigmas);
  timesteps_.clear();
  timesteps_.reserve(sigmas_.size());
  // Timesteps are the sigmas rescaled, the final zero included, so both lists keep equal length
  // and one index serves both.
  for (float s : sigmas_) timesteps_.push_back(s * static_cast<float>(numTrainTimesteps_));
  stepIndex_ = 0;
}

int64_t FlowMatchEulerScheduler::setTimesteps(int64_t numInferenceSteps, std::optional<int64_t> imageSeqLen,
                                              float strength) {
  const int64_t n = std::max<int64_t>(numInferenceSteps, 0);
  const float mu = computeEmpiricalMu(imageSeqLen.value_or(4096), n);
  const float expMu = std::exp(mu);
  std::vector<float> sigmas;
  sigmas.reserve(static_cast<size_t>(n) + 1);
  for (int64_t i = 0; i < n; ++i) {
    // t runs from 1 down to 1/n and never reaches 0, so 1/t stays finite. The formula keeps t = 1
    // at sigma 1 and, for positive mu, lifts the values between: with expMu = 3, t = 0.5 becomes 3
    // / (3 + 1) = 0.75.
    const float t = 1.0f - static_cast<float>(i) / static_cast<float>(n);
    sigmas.push_back(expMu / (expMu + (1.0f / t - 1.0f)));
  }
  sigmas.push_back(0.0f);

  // NaN is caught first because clamp would pass it through, and converting it to an integer is
  // undefined.
  const float s = std::isnan(strength) ? 1.0f : std::clamp(strength, 0.01f, 1.0f);
  // The kept step count is truncated: strength 0.5 of 5 steps keeps 2 and skips 3. If the product
  // is below 1, only the final zero remains and step returns its input.
  const int64_t start = std::max<int64_t>(n - static_cast<int64_t>(s * static_cast<float>(n)), 0);
  if (start > 0) sigmas.erase(sigmas.begin(), sigmas.begin() + std::min<int64_t>(start, int64_t(sigmas.size())));
  setSchedule(std::move(sigmas));

  Flux2Debug::info("Scheduler set: " + std::to_string(sigmas_.size() - 1) +
                   " effective steps (strength=" + floatText(s) + ", mu=" + floatText(mu) + ")");
  if (strength < 1.0f) {
    Flux2Debug::info("I2I mode: starting from timestep " + std::to_string(start) + " (skipping " +
                     std::to_string(start) + " steps)");
  }
  if (Flux2Debug::isLoggable(Flux2Debug::Level::verbose)) {
    // The min calls keep the iterators inside schedules shorter than five or two entries.
    const auto head = sigmas_.begin() + std::min<size_t>(5, sigmas_.size());
    const auto tail = sigmas_.end() - std::min<size_t>(2, sigmas_.size());
    Flux2Debug::verbose("Sigmas: " + floatList(sigmas_.begin(), head) + "... to " + floatList(tail, sigmas_.end()));
  }
  return start;
}

void FlowMatchEulerScheduler::setCustomSigmas(const std::vector<float>& sigmas) {
  // Returning here leaves the former schedule and its step position in place.
  if (sigmas.empty()) {
    Flux2Debug::info("[Scheduler] Warning: Empty custom sigmas provided, ignoring");
    return;
  }
  std::vector<float> schedule = sigmas;
  // The last step must land on sigma 0, so {1, 0.5} becomes {1, 0.5, 0}, two steps. Other values
  // are taken in the order given.
  if (schedule.back() != 0.0f) {
    Flux2Debug::info("[Scheduler] Appended terminal sigma 0.0 (last was " + floatText(schedule.back()) + ")");
    schedule.push_back(0.0f);
  }
  setSchedule(std::move(schedule));
  Flux2Debug::info("[Scheduler] Set custom sigmas: " + std::to_string(sigmas_.size() - 1) + " effective steps from " +
                   std::to_string(sigmas.size()) + " input sigmas");
  if (Flux2Debug::isLoggable(Flux2Debug::Level::verbose)) {
    Flux2Debug::verbose("[Scheduler] Sigmas: " + floatList(sigmas_.begin(), sigmas_.end()));
  }
}

float FlowMatchEulerScheduler::initialSigma() const { return sigmas_.empty() ? 1.0f : sigmas_.front(); }

// The position comes from the internal counter, not from the timestep argument, so calls must
// follow the schedule in order. Going from 0.75 to 0.5 adds -0.25 times the model output. With no
// next sigma, the sample comes back unchanged and the counter stays put.
Array FlowMatchEulerScheduler::step(const Array& modelOutput, float, const Array& sample) {
  if (stepIndex_ + 1 >= static_cast<int64_t>(sigmas_.size())) return sample;
  const float sigma = sigmas_[stepIndex_];
  const float next = sigmas_[stepIndex_ + 1];
  const float dt = next - sigma;
  ++stepIndex_;
  return sample + modelOutput * Array(dt);
}

float FlowMatchEulerScheduler::currentSigma() const {
  return stepIndex_ < static_cast<int64_t>(sigmas_.size()) ? sigmas_[stepIndex_] : 0.0f;
}

Array FlowMatchEulerScheduler::addNoise(const Array& originalSamples, const Array& noise, float timestep) const {
  // Dividing by the training step count reverses the scaling done in setSchedule.
  return scaleNoise(originalSamples, timestep / static_cast<float>(numTrainTimesteps_), noise);
}

Array FlowMatchEulerScheduler::scaleNoise(const Array& sample, float sigma, const Array& noise) const {
  return sample * Array(1.0f - sigma) + noise * Array(sigma);
}

Array FlowMatchEulerScheduler::getVelocity(const Array& sample, const Array& noise, float) const {
  // This is the rate of change of the scaleNoise mix with respect to sigma, so stepping from sigma
  // to 0 along it recovers the sample.
  return noise - sample;
}

float FlowMatchEulerScheduler::progress() const {
  // A one-entry schedule (no steps) has no span to divide by.
  if (timesteps_.size() < 2) return 0.0f;
  // The divisor is the number of steps, not entries: with 5 entries, one step gives 0.25, and the
  // value reaches 1 after the last.
  return static_cast<float>(stepIndex_) / static_cast<float>(static_cast<int64_t>(timesteps_.size()) - 1);
}

int64_t FlowMatchEulerScheduler::remainingSteps() const {
  // The max turns the -1 of an empty schedule into 0.
  return std::max<int64_t>(static_cast<int64_t>(timesteps_.size()) - 1 - stepIndex_, 0);
}

}  // namespace flux2
