#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "Flux2Core/Training/Model/LoRATargetBlocks.h"

namespace flux2 {

// Precision of the frozen base model while an adapter trains.
class TrainingQuantization {
 public:
  enum Value { bf16, int8, int4, nf4 };
  constexpr TrainingQuantization(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }
  static const std::array<TrainingQuantization, 4>& allCases();
  static std::optional<TrainingQuantization> fromRawValue(const std::string& raw);
  std::string rawValue() const;
  std::string displayName() const;
  int64_t bits() const;

 private:
  Value value_;
};

// Which linear layers receive adapters.
class LoRATargetLayers {
 public:
  enum Value { attention, attentionOutput, attentionFFN, all };
  constexpr LoRATargetLayers(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }
  static const std::array<LoRATargetLayers, 4>& allCases();
  static std::optional<LoRATargetLayers> fromRawValue(const std::string& raw);
  std::string rawValue() const;
  std::string displayName() const;
  bool includesFFN() const;
  // The blocks and layers a run wraps: attention with its output projections, plus the
  // feed-forward layers for attentionFFN and all.
  LoRATargetBlocks toTargetBlocks() const;

 private:
  Value value_;
};

class LRSchedulerType {
 public:
  enum Value { constant, linear, cosine, cosineWithRestarts };
  constexpr LRSchedulerType(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }
  static const std::array<LRSchedulerType, 4>& allCases();
  static std::optional<LRSchedulerType> fromRawValue(const std::string& raw);
  std::string rawValue() const;
  std::string displayName() const;

 private:
  Value value_;
};

// The optimiser, with the settings it works best with.
class OptimizerType {
 public:
  enum Value { adamw, lion };
  constexpr OptimizerType(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }
  static const std::array<OptimizerType, 2>& allCases();
  static std::optional<OptimizerType> fromRawValue(const std::string& raw);
  std::string rawValue() const;
  std::string displayName() const;
  float defaultLearningRate() const;
  float defaultWeightDecay() const;
  float defaultBeta2() const;
  // Optimiser state arrays kept per trained parameter.
  int64_t stateArraysPerParam() const;

 private:
  Value value_;
};

// Distribution of training timesteps.
class TimestepSampling {
 public:
  enum Value { uniform, logitNormal, fluxShift, content, style, balanced };
  constexpr TimestepSampling(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }
  static const std::array<TimestepSampling, 6>& allCases();
  static std::optional<TimestepSampling> fromRawValue(const std::string& raw);
  std::string rawValue() const;
  std::string displayName() const;

 private:
  Value value_;
};

// Weighting of the loss over timesteps.
class LossWeighting {
 public:
  enum Value { none, bellShaped };
  constexpr LossWeighting(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }
  static const std::array<LossWeighting, 2>& allCases();
  static std::optional<LossWeighting> fromRawValue(const std::string& raw);
  std::string rawValue() const;
  std::string displayName() const;

 private:
  Value value_;
};

}  // namespace flux2
