/*
 * Wraps an enumerator in a small value type whose methods look up what is fixed for that variant.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "Flux2Core/Configuration/Flux2TransformerConfig.h"

namespace flux2 {

// The FLUX.2 model variants and their fixed facts.
class Flux2Model {
 public:
  // The numbers index the fact table in the .cpp, so the order here and the row order there must
  // change together.
  enum Value { dev, klein4B, klein4BBase, klein9B, klein9BBase, klein9BKV };

  // Left implicit, as is the conversion back, so an enumerator passes as a Flux2Model and a
  // Flux2Model works in a switch.
  constexpr Flux2Model(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  static const std::array<Flux2Model, 6>& allCases();
  // Exact, case-sensitive match of the raw value.
  static std::optional<Flux2Model> fromRawValue(const std::string& raw);

  std::string rawValue() const;
  std::string displayName() const;
  std::string license() const;
  bool isCommercialUseAllowed() const;

  int64_t defaultSteps() const;
  float defaultGuidance() const;
  int64_t maxReferenceImages() const;
  int64_t estimatedVRAM() const;  // whole gigabytes
  int64_t estimatedTimeSeconds() const;
  int64_t jointAttentionDim() const;
  Flux2TransformerConfig transformerConfig() const;

  bool isBaseModel() const;
  // True just for klein4BBase and klein9BBase; dev uses guidance embeddings instead.
  bool usesClassicalCFG() const { return isBaseModel(); }
  bool usesGuidanceEmbeds() const;
  bool isForInference() const;
  bool isForTraining() const;
  bool supportsKVCache() const;
  Flux2Model trainingVariant() const;
  Flux2Model inferenceVariant() const;

 private:
  Value value_;
};

}  // namespace flux2
