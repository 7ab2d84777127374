/*
 * Keeps the progress of a training run and converts it to and from JSON. The record methods update
 * losses, scores and the checkpoint list; save and load go through toJson and fromJson, whose keys
 * have to agree. findLatestCheckpoint scans an output folder for the state file with the highest
 * step, and hashConfig condenses the run's settings into a fixed-width text.
 */
#include "Flux2Core/Training/Control/TrainingState.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "Flux2Core/Training/FloatText.h"
#include "Flux2Core/Training/TrainingJson.h"

namespace flux2 {

using Json = nlohmann::json;
using J = TrainingJson;

namespace {

// Turns a null result of J::optional into nullopt and otherwise hands the value and its key to the
// given reader. Callers must name T, which cannot be deduced from the arguments.
template <class T, class Read>
std::optional<T> optionalValue(const Json& j, const char* key, Read read) {
  const Json* v = J::optional(j, key);
  if (!v) return std::nullopt;
  return read(*v, key);
}

// A run that has recorded no loss yet has the best loss +infinity, which JSON cannot hold. The
// file keeps a number there: the largest finite float, which reads back as +infinity (no real
// loss reaches it), so a checkpoint of a run stopped before its first loss saves and resumes.
float storedBestLoss(float bestLoss) {
  return bestLoss == std::numeric_limits<float>::infinity() ? std::numeric_limits<float>::max() : bestLoss;
}

// The comparison is made in double, before narrowing, because converting a double beyond float's
// range is not defined. The largest float or more becomes +infinity, while 0.25 stays 0.25.
float readBestLoss(double stored) {
  if (stored >= double(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
  return float(stored);
}

}  // namespace

Json VLMPromptScore::toJson() const {
  Json j = {{"promptIndex", promptIndex}, {"sceneScore", sceneScore},   {"styleScore", styleScore},
            {"sceneReason", sceneReason}, {"styleReason", styleReason}, {"isTriggered", isTriggered}};
  // Unset baselines leave their keys out, and fromJson turns the absent keys back into nullopt.
  if (baselineSceneScore) j["baselineSceneScore"] = *baselineSceneScore;
  if (baselineStyleScore) j["baselineStyleScore"] = *baselineStyleScore;
  return j;
}

VLMPromptScore VLMPromptScore::fromJson(const Json& j) {
  J::object(j, "promptScores");
  VLMPromptScore s;
  s.promptIndex = J::integer(J::required(j, "promptIndex"), "promptIndex");
  s.sceneScore = J::integer(J::required(j, "sceneScore"), "sceneScore");
  s.styleScore = J::integer(J::required(j, "styleScore"), "styleScore");
  s.sceneReason = J::text(J::required(j, "sceneReason"), "sceneReason");
  s.styleReason = J::text(J::required(j, "styleReason"), "styleReason");
  s.baselineSceneScore = optionalValue<int64_t>(j, "baselineSceneScore", J::integer);
  s.baselineStyleScore = optionalValue<int64_t>(j, "baselineStyleScore", J::integer);
  // A record without this key counts as triggered.
  s.isTriggered = optionalValue<bool>(j, "isTriggered", J::boolean).value_or(true);
  return s;
}

Json VLMScoreRecord::toJson() const {
  Json scores = Json::array();
  for (const auto& s : promptScores) scores.push_back(s.toJson());
  Json j = {
      {"step", step}, {"promptScores", scores}, {"compositeScore", J::floatValue(compositeScore, "compositeScore")}};
  if (baselineComposite) j["baselineComposite"] = J::floatValue(*baselineComposite, "baselineComposite");
  if (improvement) j["improvement"] = J::floatValue(*improvement, "improvement");
  return j;
}

VLMScoreRecord VLMScoreRecord::fromJson(const Json& j) {
  J::object(j, "vlmScoreHistory");
  VLMScoreRecord r;
  r.step = J::integer(J::required(j, "step"), "step");
  for (const auto& s : J::array(J::required(j, "promptScores"), "promptScores"))
    r.promptScores.push_back(VLMPromptScore::fromJson(s));
  r.compositeScore = J::float32(J::required(j, "compositeScore"), "compositeScore");
  r.baselineComposite = optionalValue<float>(j, "baselineComposite", J::float32);
  r.improvement = optionalValue<float>(j, "improvement", J::float32);
  return r;
}

// bestLoss starts at +infinity so that the first finite loss becomes the best. The names in
// parentheses are the parameters, not the members; configHash and modelType are moved from, so a
// body added here should read the members.
TrainingState::TrainingState(int64_t currentStep, int64_t totalSteps, int64_t currentEpoch, int64_t totalEpochs,
                             uint64_t rngSeed, std::string configHash, std::string modelType, int64_t loraRank,
                             float loraAlpha)
    : currentStep(currentStep),
      totalSteps(totalSteps),
      currentEpoch(currentEpoch),
      totalEpochs(totalEpochs),
      bestLoss(std::numeric_limits<float>::infinity()),
      startedAt(Clock::now()),
      rngSeed(rngSeed),
      configHash(std::move(configHash)),
      modelType(std::move(modelType)),
      loraRank(loraRank),
      loraAlpha(loraAlpha) {}

void TrainingState::recordLoss(float loss, int64_t maxHistory) {
  // Fullness is judged before the push, so a full list gains one entry and loses its oldest: with
  // maxHistory 3, {5, 4, 3} and a new 2 become {4, 3, 2}. At most one entry goes per call, so a
  // list already longer than maxHistory does not shrink to it.
  const bool full = int64_t(recentLosses.size()) >= maxHistory;
  recentLosses.push_back(loss);
  if (full) recentLosses.erase(recentLosses.begin());
  // A tie keeps the earlier step, and a NaN loss does not become the best because the comparison
  // is false. The step comes from currentStep, which the caller has to bring up to date first.
  if (loss < bestLoss) {
    bestLoss = loss;
    bestLossStep = currentStep;
  }
}

void TrainingState::recordVLMScore(const VLMScoreRecord& record) {
  vlmScoreHistory.push_back(record);
  // Here the higher value wins, unlike with losses, and the step comes from the record rather than
  // from currentStep.
  if (record.compositeScore > bestVLMScore) {
    bestVLMScore = record.compositeScore;
    bestVLMStep = record.step;
  }
}

void TrainingState::recordCheckpoint(int64_t step) {
  checkpointSteps.push_back(step);
  lastCheckpointAt = Clock::now();
}

// Averages only the losses still in the list. An empty list gives 0, which avoids dividing by zero
// but looks the same as a true average of 0.
float TrainingState::averageLoss() const {
  if (recentLosses.empty()) return 0;
  float sum = 0;
  for (float loss : recentLosses) sum += loss;
  return sum / float(recentLosses.size());
}

// Multiplies the mean time per step by the steps left: a totalTrainingTime of 100 at step 50 of
// 200 is 2 per step, so 300 for the remaining 150. Before the first step there is no mean, and the
// result is 0.
double TrainingState::estimatedTimeRemaining() const {
  if (currentStep <= 0) return 0;
  return totalTrainingTime / double(currentStep) * double(totalSteps - currentStep);
}

Json TrainingState::toJson() const {
  Json losses = Json::array();
  for (float loss : recentLosses) losses.push_back(J::floatValue(loss, "recentLosses"));
  Json history = Json::array();
  for (const auto& r : vlmScoreHistory) history.push_back(r.toJson());
  // bestLoss passes through storedBestLoss, the counterpart of readBestLoss in fromJson; the two
  // have to change together.
  Json j = {{"currentStep", currentStep},
            {"totalSteps", totalSteps},
            {"currentEpoch", currentEpoch},
            {"totalEpochs", totalEpochs},
            {"recentLosses", losses},
            {"bestLoss", J::floatValue(storedBestLoss(bestLoss), "bestLoss")},
            {"bestLossStep", bestLossStep},
            {"startedAt", J::isoDate(startedAt)},
            {"totalTrainingTime", J::doubleValue(totalTrainingTime, "totalTrainingTime")},
            {"rngSeed", rngSeed},
            {"configHash", configHash},
            {"modelType", modelType},
            {"loraRank", loraRank},
            {"loraAlpha", J::floatValue(loraAlpha, "loraAlpha")},
            {"checkpointSteps", checkpointSteps},
            {"vlmScoreHistory", history},
            {"bestVLMScore", J::floatValue(bestVLMScore, "bestVLMScore")},
            {"bestVLMStep", bestVLMStep}};
  // These two keys are written only when set, and fromJson accepts their absence.
  if (lastCheckpointAt) j["lastCheckpointAt"] = J::isoDate(*lastCheckpointAt);
  if (optimizerStatePath) j["optimizerStatePath"] = *optimizerStatePath;
  return j;
}

TrainingState TrainingState::fromJson(const Json& j) {
  J::object(j, "the training state");
  auto integer = [&](const char* key) { return J::integer(J::required(j, key), key); };
  // The constructor sets bestLoss to +infinity and startedAt to the present moment; both are
  // replaced with the stored values below.
  TrainingState s(integer("currentStep"), integer("totalSteps"), integer("currentEpoch"), integer("totalEpochs"),
                  J::unsignedInteger(J::required(j, "rngSeed"), "rngSeed"),
                  J::text(J::required(j, "configHash"), "configHash"),
                  J::text(J::required(j, "modelType"), "modelType"), integer("loraRank"),
                  J::float32(J::required(j, "loraAlpha"), "loraAlpha"));
  for (const auto& v : J::array(J::required(j, "recentLosses"), "recentLosses"))
    s.recentLosses.push_back(J::float32(v, "recentLosses"));
  s.bestLoss = readBestLoss(J::float64(J::required(j, "bestLoss"), "bestLoss"));
  s.bestLossStep = integer("bestLossStep");
  s.startedAt = J::parseIsoDate(J::text(J::required(j, "startedAt"), "startedAt"), "startedAt");
  if (const Json* v = J::optional(j, "lastCheckpointAt"))
    s.lastCheckpointAt = J::parseIsoDate(J::text(*v, "lastCheckpointAt"), "lastCheckpointAt");
  s.totalTrainingTime = J::float64(J::required(j, "totalTrainingTime"), "totalTrainingTime");
  s.optimizerStatePath = optionalValue<std::string>(j, "optimizerStatePath", J::text);
  for (const auto& v : J::array(J::required(j, "checkpointSteps"), "checkpointSteps"))
    s.checkpointSteps.push_back(J::integer(v, "checkpointSteps"));
  // The VLM keys may be absent: the history then stays empty, and the best score and its step
  // become 0.
  if (const Json* v = J::optional(j, "vlmScoreHistory"))
    for (const auto& r : J::array(*v, "vlmScoreHistory")) s.vlmScoreHistory.push_back(VLMScoreRecord::fromJson(r));
  s.bestVLMScore = optionalValue<float>(j, "bestVLMScore", J::float32).value_or(0);
  s.bestVLMStep = optionalValue<int64_t>(j, "bestVLMStep", J::integer).value_or(0);
  return s;
}

void TrainingState::save(const std::filesystem::path& to) const { J::writeFile(to, toJson()); }

TrainingState TrainingState::load(const std::filesystem::path& from) { return fromJson(J::readFile(from)); }

std::string TrainingState::checkpointFolderName(int64_t step) {
  char name[40];
  // Pads to at least six digits: 500 gives checkpoint_000500, while 1234567 keeps all seven. The
  // longest 64-bit value needs 32 characters with the terminator, so the buffer suffices.
  std::snprintf(name, sizeof name, "checkpoint_%06lld", static_cast<long long>(step));
  return name;
}

std::optional<std::pair<int64_t, std::filesystem::path>> TrainingState::findLatestCheckpoint(
    const std::filesystem::path& in) {
  std::error_code error;
  std::filesystem::directory_iterator entries(in, error);
  // A folder that does not exist or cannot be opened counts as one without checkpoints.
  if (error) return std::nullopt;
  std::vector<std::pair<int64_t, std::filesystem::path>> found;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    if (name.rfind("checkpoint_", 0) != 0) continue;
    // The last non-empty piece between underscores is the step.
    std::string last;
    size_t start = 0;
    while (start <= name.size()) {
      // Without a further underscore the piece runs to the end of the name, and start then passes
      // size() and ends the loop. "checkpoint_000500_" still yields "000500", as the empty last
      // piece is skipped; "checkpoint_" yields "checkpoint", which the digit test rejects.
      const size_t end = std::min(name.find('_', start), name.size());
      if (end > start) last = name.substr(start, end - start);
      start = end + 1;
    }
    const char* text = last.c_str();
    const char* digits = (*text == '+' || *text == '-') ? text + 1 : text;
    // strtoll alone would accept "500old" as 500, so all characters after an optional sign must be
    // digits. The sign is skipped only for this test and still reaches strtoll.
    if (*digits == '\0' || std::string_view(digits).find_first_not_of("0123456789") != std::string_view::npos) continue;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // discard a valid step.
    errno = 0;
    char* end = nullptr;
    const long long step = std::strtoll(text, &end, 10);
    if (errno == ERANGE) continue;
    const auto stateFile = entry.path() / "training_state.json";
    // A checkpoint folder without its state file is passed over, so an older complete one can be
    // chosen instead.
    if (!std::filesystem::exists(stateFile, error)) continue;
    found.emplace_back(step, stateFile);
  }
  if (found.empty()) return std::nullopt;
  // Steps are compared as numbers, since names of unequal length do not sort by step:
  // "checkpoint_1000000" comes before "checkpoint_999999" as text.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return found.front();
}

uint64_t TrainingState::djb2(const std::string& text) {
  uint64_t hash = 5381;
  // Reading bytes as unsigned gives the same hash whether or not plain char is signed, and
  // unsigned overflow wraps modulo 2^64. For "a" the result is 5381 * 33 + 97 = 177670.
  for (unsigned char byte : text) hash = hash * 33 + byte;
  return hash;
}

std::string TrainingState::hashConfig(const std::string& modelType, int64_t rank, float alpha, float learningRate,
                                      const std::string& datasetPath) {
  // The separators keep neighbouring fields from running together. Changing the order of the
  // fields or the way a number is written changes the hash for the same settings.
  const std::string text = modelType + "|" + std::to_string(rank) + "|" + FloatText::describe(alpha) + "|" +
                           FloatText::describe(learningRate) + "|" + datasetPath;
  // Sixteen hexadecimal digits and the terminator; leading zeros keep the width constant.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016" PRIx64, djb2(text));
  return digits;
}

}  // namespace flux2
