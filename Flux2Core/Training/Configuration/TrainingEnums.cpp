/*
 * Gives the training enumerations their text forms and a few derived properties. A type's table of
 * names is indexed by the numeric value of its case, so rawValue and displayName are direct
 * lookups, while fromRawValue searches the same table and returns the case at the matching
 * position. Declaration order, the allCases list and the name table must therefore agree. The raw
 * names are what configuration files contain, so renaming one makes existing files unreadable.
 */
#include "Flux2Core/Training/Configuration/TrainingEnums.h"

namespace flux2 {
namespace {

// The raw name is the stored form and is matched exactly; the display name is for people and is
// not accepted when parsing.
struct Names {
  const char* raw;
  const char* display;
};

// The case of a raw value, by its position in the table (which follows the declaration order).
template <class E, size_t N>
std::optional<E> caseOf(const std::array<E, N>& cases, const Names (&names)[N], const std::string& raw) {
  // N is deduced from both arrays, so a missing row fails to compile. Two swapped rows would still
  // compile and exchange their meanings. Unknown text, including an empty string, gives no value.
  for (size_t i = 0; i < N; ++i)
    if (raw == names[i].raw) return cases[i];
  return std::nullopt;
}

const Names quantizationNames[] = {{"bf16", "BFloat16 (full precision)"},
                                   {"int8", "INT8 quantized"},
                                   {"int4", "INT4 quantized"},
                                   {"nf4", "NF4 quantized (QLoRA)"}};
// The first two rows are distinct raw names, so each survives saving and loading, although
// toTargetBlocks treats them alike.
const Names targetNames[] = {{"attention", "Attention (Q, K, V, O)"},
                             {"attention_output", "Attention + Output (same as attention)"},
                             {"attention_ffn", "Attention + FFN"},
                             {"all", "All linear layers"}};
const Names schedulerNames[] = {{"constant", "Constant"},
                                {"linear", "Linear decay"},
                                {"cosine", "Cosine annealing"},
                                {"cosine_with_restarts", "Cosine with restarts"}};
const Names optimizerNames[] = {{"adamw", "AdamW"}, {"lion", "Lion"}};
const Names samplingNames[] = {{"uniform", "Uniform (default)"},
                               {"logit_normal", "Logit-Normal (detail focus)"},
                               {"flux_shift", "Flux Shift (composition focus)"},
                               {"content", "Content (subject/face focus)"},
                               {"style", "Style (artistic style focus)"},
                               {"balanced", "Balanced (content+style mix)"}};
const Names weightingNames[] = {{"none", "None (standard MSE)"}, {"bell_shaped", "Bell-shaped (Pelmar weighted)"}};

}  // namespace

// The list is a function-local static, built on first use, so it is ready even when called during
// the start-up of another source file. The returned reference stays valid afterwards. The other
// types follow the same pattern.
const std::array<TrainingQuantization, 4>& TrainingQuantization::allCases() {
  static const std::array<TrainingQuantization, 4> cases{bf16, int8, int4, nf4};
  return cases;
}
std::optional<TrainingQuantization> TrainingQuantization::fromRawValue(const std::string& raw) {
  return caseOf(allCases(), quantizationNames, raw);
}
std::string TrainingQuantization::rawValue() const { return quantizationNames[value_].raw; }
std::string TrainingQuantization::displayName() const { return quantizationNames[value_].display; }
// int4 and nf4 both fall through to 4, so the bit count alone does not tell them apart.
int64_t TrainingQuantization::bits() const { return value_ == bf16 ? 16 : value_ == int8 ? 8 : 4; }

const std::array<LoRATargetLayers, 4>& LoRATargetLayers::allCases() {
  static const std::array<LoRATargetLayers, 4> cases{attention, attentionOutput, attentionFFN, all};
  return cases;
}
std::optional<LoRATargetLayers> LoRATargetLayers::fromRawValue(const std::string& raw) {
  return caseOf(allCases(), targetNames, raw);
}
std::string LoRATargetLayers::rawValue() const { return targetNames[value_].raw; }
std::string LoRATargetLayers::displayName() const { return targetNames[value_].display; }
// Also decides the "Target only attention layers" hint in suggestAdjustments, so a new case with
// feed-forward layers belongs here.
bool LoRATargetLayers::includesFFN() const { return value_ == attentionFFN || value_ == all; }
// Four cases lead to two outcomes: attention and attentionOutput give the same blocks, as do
// attentionFFN and all.
LoRATargetBlocks LoRATargetLayers::toTargetBlocks() const {
  return includesFFN() ? LoRATargetBlocks::all() : LoRATargetBlocks::attentionWithOutput();
}

const std::array<LRSchedulerType, 4>& LRSchedulerType::allCases() {
  static const std::array<LRSchedulerType, 4> cases{constant, linear, cosine, cosineWithRestarts};
  return cases;
}
std::optional<LRSchedulerType> LRSchedulerType::fromRawValue(const std::string& raw) {
  return caseOf(allCases(), schedulerNames, raw);
}
std::string LRSchedulerType::rawValue() const { return schedulerNames[value_].raw; }
std::string LRSchedulerType::displayName() const { return schedulerNames[value_].display; }

const std::array<OptimizerType, 2>& OptimizerType::allCases() {
  static const std::array<OptimizerType, 2> cases{adamw, lion};
  return cases;
}
std::optional<OptimizerType> OptimizerType::fromRawValue(const std::string& raw) {
  return caseOf(allCases(), optimizerNames, raw);
}
std::string OptimizerType::rawValue() const { return optimizerNames[value_].raw; }
std::string OptimizerType::displayName() const { return optimizerNames[value_].display; }
// The presets write the AdamW numbers for this, weight decay and beta2 directly. Switching a
// preset's optimizerType to lion therefore keeps 0.0001, 0.01 and 0.999 unless the caller also
// assigns these defaults.
float OptimizerType::defaultLearningRate() const { return value_ == adamw ? 0.0001f : 0.00003f; }
float OptimizerType::defaultWeightDecay() const { return value_ == adamw ? 0.01f : 0.1f; }
float OptimizerType::defaultBeta2() const { return value_ == adamw ? 0.999f : 0.99f; }
// estimateMemoryGB holds the same 2 and 1 as its own factors, so a new optimiser has to be entered
// in both places.
int64_t OptimizerType::stateArraysPerParam() const { return value_ == adamw ? 2 : 1; }

// The order must match samplingNames: fluxShift is third here, and "flux_shift" is the third row
// there.
const std::array<TimestepSampling, 6>& TimestepSampling::allCases() {
  static const std::array<TimestepSampling, 6> cases{uniform, logitNormal, fluxShift, content, style, balanced};
  return cases;
}
std::optional<TimestepSampling> TimestepSampling::fromRawValue(const std::string& raw) {
  return caseOf(allCases(), samplingNames, raw);
}
std::string TimestepSampling::rawValue() const { return samplingNames[value_].raw; }
std::string TimestepSampling::displayName() const { return samplingNames[value_].display; }

const std::array<LossWeighting, 2>& LossWeighting::allCases() {
  static const std::array<LossWeighting, 2> cases{none, bellShaped};
  return cases;
}
std::optional<LossWeighting> LossWeighting::fromRawValue(const std::string& raw) {
  return caseOf(allCases(), weightingNames, raw);
}
std::string LossWeighting::rawValue() const { return weightingNames[value_].raw; }
std::string LossWeighting::displayName() const { return weightingNames[value_].display; }

}  // namespace flux2
