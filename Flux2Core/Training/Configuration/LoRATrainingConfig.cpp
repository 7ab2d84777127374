/*
 * Turns a training configuration into a JSON object and back, and passes that object to and from
 * disk. Plain fields are driven by tables that pair a JSON key with a pointer to the member;
 * toJson and fromJson loop over the same tables, so one row covers both directions. Enumerations,
 * lists, nested prompts and the optional numbers are written out by hand in both functions and
 * must be kept in step. A new field left out of both would be lost on saving and come back with
 * the value of the 8 GB preset.
 */
#include "Flux2Core/Training/Configuration/LoRATrainingConfig.h"

#include "Flux2Core/Training/TrainingJson.h"
#include "Flux2Core/Utils/Flux2Error.h"

namespace flux2 {

using C = LoRATrainingConfig;
using Json = nlohmann::json;
using J = TrainingJson;

namespace {

// One table row. T is the member's exact type, so a row with a member of another type does not
// compile. The key serves as the JSON name and also as the name passed to the readers for their
// error messages.
template <class T>
struct Field {
  const char* key;
  T C::*member;
};

// maxSteps and validationSeed are absent because they are optional; toJson and fromJson treat them
// one by one. Row order does not affect the written object, which nlohmann::json keeps sorted by
// key, but it decides which of several bad keys is reported first on loading.
const Field<int64_t> integerFields[] = {
    {"imageSize", &C::imageSize},
    {"rank", &C::rank},
    {"batchSize", &C::batchSize},
    {"epochs", &C::epochs},
    {"warmupSteps", &C::warmupSteps},
    {"gradientAccumulationSteps", &C::gradientAccumulationSteps},
    {"diffOutputPreservationEveryNSteps", &C::diffOutputPreservationEveryNSteps},
    {"saveEveryNSteps", &C::saveEveryNSteps},
    {"keepOnlyLastNCheckpoints", &C::keepOnlyLastNCheckpoints},
    {"learningCurveSmoothingWindow", &C::learningCurveSmoothingWindow},
    {"validationEveryNSteps", &C::validationEveryNSteps},
    {"numValidationImages", &C::numValidationImages},
    {"validationWidth", &C::validationWidth},
    {"validationHeight", &C::validationHeight},
    {"validationSteps", &C::validationSteps},
    {"logEveryNSteps", &C::logEveryNSteps},
    {"evalEveryNSteps", &C::evalEveryNSteps},
    {"earlyStoppingPatience", &C::earlyStoppingPatience},
    {"earlyStoppingGapPatience", &C::earlyStoppingGapPatience},
    {"earlyStoppingValStagnationPatience", &C::earlyStoppingValStagnationPatience},
    {"vlmScoringMaxReferences", &C::vlmScoringMaxReferences},
    {"vlmScoringPatience", &C::vlmScoringPatience},
};

// Kept apart from the integers because floats go through their own conversions, J::floatValue out
// and J::float32 in.
const Field<float> floatFields[] = {
    {"captionDropoutRate", &C::captionDropoutRate},
    {"controlDropout", &C::controlDropout},
    {"alpha", &C::alpha},
    {"dropout", &C::dropout},
    {"learningRate", &C::learningRate},
    {"weightDecay", &C::weightDecay},
    {"adamBeta1", &C::adamBeta1},
    {"adamBeta2", &C::adamBeta2},
    {"adamEpsilon", &C::adamEpsilon},
    {"maxGradNorm", &C::maxGradNorm},
    {"logitNormalMean", &C::logitNormalMean},
    {"logitNormalStd", &C::logitNormalStd},
    {"fluxShiftValue", &C::fluxShiftValue},
    {"diffOutputPreservationMultiplier", &C::diffOutputPreservationMultiplier},
    {"earlyStoppingMinDelta", &C::earlyStoppingMinDelta},
    {"earlyStoppingMaxValGap", &C::earlyStoppingMaxValGap},
    {"earlyStoppingMinValImprovement", &C::earlyStoppingMinValImprovement},
    {"emaDecay", &C::emaDecay},
    {"vlmScoringSceneWeight", &C::vlmScoringSceneWeight},
    {"vlmScoringMinDelta", &C::vlmScoringMinDelta},
    {"vlmScoringDegradationThreshold", &C::vlmScoringDegradationThreshold},
};

// Flags of the configuration itself are required on loading, unlike those of a validation prompt,
// which fall back to defaults.
const Field<bool> booleanFields[] = {
    {"enableBucketing", &C::enableBucketing},
    {"shuffleDataset", &C::shuffleDataset},
    {"diffOutputPreservation", &C::diffOutputPreservation},
    {"gradientCheckpointing", &C::gradientCheckpointing},
    {"cacheLatents", &C::cacheLatents},
    {"cacheTextEmbeddings", &C::cacheTextEmbeddings},
    {"cpuOffloadTextEncoder", &C::cpuOffloadTextEncoder},
    {"compileTraining", &C::compileTraining},
    {"mixedPrecision", &C::mixedPrecision},
    {"generateLearningCurve", &C::generateLearningCurve},
    {"verbose", &C::verbose},
    {"enableEarlyStopping", &C::enableEarlyStopping},
    {"earlyStoppingOnOverfit", &C::earlyStoppingOnOverfit},
    {"earlyStoppingOnValStagnation", &C::earlyStoppingOnValStagnation},
    {"useEMA", &C::useEMA},
    {"vlmScoringEnabled", &C::vlmScoringEnabled},
    {"vlmScoringCompareToBaseline", &C::vlmScoringCompareToBaseline},
    {"vlmScoringBestCheckpoint", &C::vlmScoringBestCheckpoint},
    {"vlmScoringEarlyStopping", &C::vlmScoringEarlyStopping},
};

// Paths are held in the JSON as file URLs, not as plain path text, so a hand-edited file must use
// that form too.
const Field<C::Path> pathFields[] = {{"datasetPath", &C::datasetPath}, {"outputPath", &C::outputPath}};
// An empty optional is written by leaving its key out, and a missing key is read back as empty.
const Field<std::optional<C::Path>> optionalPathFields[] = {{"validationDatasetPath", &C::validationDatasetPath},
                                                            {"controlPath", &C::controlPath},
                                                            {"resumeFromCheckpoint", &C::resumeFromCheckpoint}};
const Field<std::optional<std::string>> optionalTextFields[] = {
    {"triggerWord", &C::triggerWord},
    {"diffOutputPreservationClass", &C::diffOutputPreservationClass},
    {"validationPrompt", &C::validationPrompt}};

// Reads a required enumeration by its raw name. E supplies the static fromRawValue, which compares
// exactly: "adamw" is accepted for optimizerType, while the display name "AdamW" throws an error
// quoting both the key and the text.
template <class E>
E enumValue(const Json& json, const std::string& key) {
  const std::string raw = J::text(J::required(json, key), key);
  const auto value = E::fromRawValue(raw);
  if (!value) throw Flux2Error::trainingFileFailed("Cannot read \"" + key + "\" from the invalid value \"" + raw + "\"");
  return *value;
}

// Seed and reference image are added only when set, so a prompt without them has five keys.
// promptFromJson must accept what this writes.
Json promptToJson(const C::ValidationPromptConfig& p) {
  Json j = {{"prompt", p.prompt},
            {"is_512", p.is512},
            {"is_1024", p.is1024},
            {"apply_trigger", p.applyTrigger},
            {"is_vlm_generated", p.isVLMGenerated}};
  if (p.seed) j["seed"] = *p.seed;
  if (p.referenceImage) j["reference_image"] = J::fileURL(*p.referenceImage);
  return j;
}

// Only the prompt text is required. An object holding just {"prompt": "a cat"} gives is512 and
// applyTrigger true, is1024 and isVLMGenerated false, and no seed or image.
C::ValidationPromptConfig promptFromJson(const Json& j) {
  J::object(j, "validationPrompts");
  // The fallback applies only to an absent flag; one that is present must still be a boolean. The
  // fallbacks passed below repeat the member initialisers of ValidationPromptConfig, so a change
  // to one needs the same change in the other.
  auto flag = [&](const char* key, bool absent) {
    const Json* v = J::optional(j, key);
    return v ? J::boolean(*v, key) : absent;
  };
  C::ValidationPromptConfig p;
  p.prompt = J::text(J::required(j, "prompt"), "prompt");
  p.is512 = flag("is_512", true);
  p.is1024 = flag("is_1024", false);
  p.applyTrigger = flag("apply_trigger", true);
  // Read as unsigned because seeds are 64-bit unsigned values, the upper half of which does not
  // fit a signed integer.
  if (const Json* v = J::optional(j, "seed")) p.seed = J::unsignedInteger(*v, "seed");
  if (const Json* v = J::optional(j, "reference_image"))
    p.referenceImage = J::pathFromURL(J::text(*v, "reference_image"), "reference_image");
  p.isVLMGenerated = flag("is_vlm_generated", false);
  return p;
}

}  // namespace

// Builds the whole object in memory, so an exception part way leaves the caller with nothing
// rather than half a record.
Json C::toJson() const {
  Json j = Json::object();
  for (const auto& f : integerFields) j[f.key] = this->*f.member;
  // NaN and infinity throw here, since JSON numbers cannot express them.
  for (const auto& f : floatFields) j[f.key] = J::floatValue(this->*f.member, f.key);
  for (const auto& f : booleanFields) j[f.key] = this->*f.member;
  for (const auto& f : pathFields) j[f.key] = J::fileURL(this->*f.member);
  for (const auto& f : optionalPathFields)
    if (const auto& v = this->*f.member) j[f.key] = J::fileURL(*v);
  for (const auto& f : optionalTextFields)
    if (const auto& v = this->*f.member) j[f.key] = *v;
  j["captionExtension"] = captionExtension;
  j["bucketResolutions"] = bucketResolutions;
  if (maxSteps) j["maxSteps"] = *maxSteps;
  if (validationSeed) j["validationSeed"] = *validationSeed;
  // Enumerations are stored by name rather than by number, so a saved file does not depend on the
  // order in which the cases are declared.
  j["targetLayers"] = targetLayers.rawValue();
  j["lrScheduler"] = lrScheduler.rawValue();
  j["optimizerType"] = optimizerType.rawValue();
  j["timestepSampling"] = timestepSampling.rawValue();
  j["lossWeighting"] = lossWeighting.rawValue();
  j["quantization"] = quantization.rawValue();
  // Lists are written even when empty, as [], because fromJson requires their keys.
  Json prompts = Json::array();
  for (const auto& p : validationPrompts) prompts.push_back(promptToJson(p));
  j["validationPrompts"] = prompts;
  Json references = Json::array();
  for (const auto& r : vlmScoringReferenceImages) references.push_back(J::fileURL(r));
  j["vlmScoringReferenceImages"] = references;
  return j;
}

// Checks presence and type and stops at the first problem. Whether the values make sense is left
// to validate, which a caller has to run separately.
C C::fromJson(const Json& j) {
  J::object(j, "the configuration");
  // Every field is read below; the preset only gives the enumerations a starting value.
  C c = minimal8GB({}, {});
  // The preset fills this list with 512, 768 and 1024, and the loop below appends. Without the
  // clear, a file holding [640] would load as 512, 768, 1024, 640. The other two lists start empty
  // in the preset.
  c.bucketResolutions.clear();
  c.targetLayers = enumValue<LoRATargetLayers>(j, "targetLayers");
  c.lrScheduler = enumValue<LRSchedulerType>(j, "lrScheduler");
  c.optimizerType = enumValue<OptimizerType>(j, "optimizerType");
  c.timestepSampling = enumValue<TimestepSampling>(j, "timestepSampling");
  c.lossWeighting = enumValue<LossWeighting>(j, "lossWeighting");
  c.quantization = enumValue<TrainingQuantization>(j, "quantization");
  // Member access binds tighter than the pointer-to-member operator, so this assigns to the member
  // of c that the row's pointer selects.
  for (const auto& f : integerFields) c.*f.member = J::integer(J::required(j, f.key), f.key);
  for (const auto& f : floatFields) c.*f.member = J::float32(J::required(j, f.key), f.key);
  for (const auto& f : booleanFields) c.*f.member = J::boolean(J::required(j, f.key), f.key);
  for (const auto& f : pathFields) c.*f.member = J::pathFromURL(J::text(J::required(j, f.key), f.key), f.key);
  // An absent key leaves the empty value set by the preset. This relies on minimal8GB leaving
  // these optionals unset; a default added there would appear in files that omit the key.
  for (const auto& f : optionalPathFields)
    if (const Json* v = J::optional(j, f.key)) c.*f.member = J::pathFromURL(J::text(*v, f.key), f.key);
  for (const auto& f : optionalTextFields)
    if (const Json* v = J::optional(j, f.key)) c.*f.member = J::text(*v, f.key);
  c.captionExtension = J::text(J::required(j, "captionExtension"), "captionExtension");
  for (const auto& v : J::array(J::required(j, "bucketResolutions"), "bucketResolutions"))
    c.bucketResolutions.push_back(J::integer(v, "bucketResolutions"));
  if (const Json* v = J::optional(j, "maxSteps")) c.maxSteps = J::integer(*v, "maxSteps");
  if (const Json* v = J::optional(j, "validationSeed")) c.validationSeed = J::unsignedInteger(*v, "validationSeed");
  for (const auto& v : J::array(J::required(j, "validationPrompts"), "validationPrompts"))
    c.validationPrompts.push_back(promptFromJson(v));
  for (const auto& v : J::array(J::required(j, "vlmScoringReferenceImages"), "vlmScoringReferenceImages"))
    c.vlmScoringReferenceImages.push_back(
        J::pathFromURL(J::text(v, "vlmScoringReferenceImages"), "vlmScoringReferenceImages"));
  return c;
}

// toJson runs before writeFile is entered, so a value that cannot be encoded throws while the
// existing file is still untouched.
void C::save(const Path& file) const { J::writeFile(file, toJson()); }

// The result has passed the checks of fromJson only, not those of validate.
C C::load(const Path& file) { return fromJson(J::readFile(file)); }

}  // namespace flux2
