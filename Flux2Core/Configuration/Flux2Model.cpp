/*
 * Answers questions about a model variant from one constant table, indexed by the enumerator's
 * number. Most accessors are plain lookups through facts(), and fromRawValue() searches the same
 * rows by their text. Transformer sizes are the exception: they come from the presets of
 * Flux2TransformerConfig, picked in transformerConfig(), and jointAttentionDim() reads them there.
 */
#include "Flux2Core/Configuration/Flux2Model.h"

namespace flux2 {

namespace {

// One table row. The initializers below are positional, so a field added or moved here has to
// change in every row.
struct ModelFacts {
  const char* rawValue;
  const char* displayName;
  const char* license;
  bool commercial;
  int64_t steps;
  float guidance;
  int64_t maxReferences;
  int64_t vram;
  int64_t seconds;
  bool base;
  bool guidanceEmbeds;
  bool inference;
  bool training;
  bool kvCache;
  Flux2Model::Value trainingVariant;
  Flux2Model::Value inferenceVariant;
};

using M = Flux2Model;

// Rows stand in the order of Flux2Model::Value, as facts() indexes by it. The last two columns
// link variants: klein-9b-kv has klein-9b-base for training and plain klein-9b for inference.
const ModelFacts kFacts[] = {
    {"dev", "Flux.2 Dev (32B)", "FLUX.2 Non-Commercial", false, 28, 4.0f, 6, 60, 2100, false, true, true, true, false,
     M::dev, M::dev},
    {"klein-4b", "Flux.2 Klein 4B", "Apache 2.0", true, 4, 1.0f, 4, 13, 26, false, false, true, false, false,
     M::klein4BBase, M::klein4B},
    {"klein-4b-base", "Flux.2 Klein 4B Base", "Apache 2.0", true, 28, 3.5f, 4, 13, 180, true, false, false, true, false,
     M::klein4BBase, M::klein4B},
    {"klein-9b", "Flux.2 Klein 9B", "Non-Commercial", false, 4, 1.0f, 4, 29, 62, false, false, true, false, false,
     M::klein9BBase, M::klein9B},
    {"klein-9b-base", "Flux.2 Klein 9B Base", "Non-Commercial", false, 28, 3.5f, 4, 29, 420, true, false, false, true,
     false, M::klein9BBase, M::klein9B},
    {"klein-9b-kv", "Flux.2 Klein 9B KV", "Non-Commercial", false, 4, 1.0f, 4, 29, 23, false, false, true, false, true,
     M::klein9BBase, M::klein9B},
};

// There is no range check: a Value without a row would read past the table, so a new enumerator
// needs its row here and its entry in allCases().
const ModelFacts& facts(Flux2Model m) { return kFacts[static_cast<int>(static_cast<Flux2Model::Value>(m))]; }

}  // namespace

const std::array<Flux2Model, 6>& Flux2Model::allCases() {
  static const std::array<Flux2Model, 6> all = {dev, klein4B, klein4BBase, klein9B, klein9BBase, klein9BKV};
  return all;
}

std::optional<Flux2Model> Flux2Model::fromRawValue(const std::string& raw) {
  for (auto m : allCases())
    if (raw == facts(m).rawValue) return m;
  return std::nullopt;
}

std::string Flux2Model::rawValue() const { return facts(*this).rawValue; }
std::string Flux2Model::displayName() const { return facts(*this).displayName; }
std::string Flux2Model::license() const { return facts(*this).license; }
bool Flux2Model::isCommercialUseAllowed() const { return facts(*this).commercial; }
int64_t Flux2Model::defaultSteps() const { return facts(*this).steps; }
float Flux2Model::defaultGuidance() const { return facts(*this).guidance; }
int64_t Flux2Model::maxReferenceImages() const { return facts(*this).maxReferences; }
int64_t Flux2Model::estimatedVRAM() const { return facts(*this).vram; }
int64_t Flux2Model::estimatedTimeSeconds() const { return facts(*this).seconds; }
// Read from the preset rather than the table, so klein4B gives 7680 and all three 9B variants give
// 12288.
int64_t Flux2Model::jointAttentionDim() const { return transformerConfig().jointAttentionDim; }
bool Flux2Model::isBaseModel() const { return facts(*this).base; }
bool Flux2Model::usesGuidanceEmbeds() const { return facts(*this).guidanceEmbeds; }
bool Flux2Model::isForInference() const { return facts(*this).inference; }
bool Flux2Model::isForTraining() const { return facts(*this).training; }
bool Flux2Model::supportsKVCache() const { return facts(*this).kvCache; }
Flux2Model Flux2Model::trainingVariant() const { return facts(*this).trainingVariant; }
Flux2Model Flux2Model::inferenceVariant() const { return facts(*this).inferenceVariant; }

Flux2TransformerConfig Flux2Model::transformerConfig() const {
  switch (value_) {
    case dev:
      return Flux2TransformerConfig::flux2Dev();
    case klein4B:
    case klein4BBase:
      return Flux2TransformerConfig::klein4B();
    case klein9B:
    case klein9BBase:
    case klein9BKV:
      return Flux2TransformerConfig::klein9B();
  }
  // Reached only by a value outside the enumerators; it gives the function a result on every path.
  return Flux2TransformerConfig::flux2Dev();
}

}  // namespace flux2
