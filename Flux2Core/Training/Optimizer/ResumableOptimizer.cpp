/*
 * Drives the per-parameter update and moves optimizer state in and out of a flat map.
 * applyGradients advances the counters and calls the subclass's applySingle for each gradient that
 * has a parameter. restoreState cannot assign moments to parameters, because the map holds numbers
 * instead of paths, so it parks them in restored_ until the next applyGradients supplies the keys.
 * Until then stateArrays hands out the parked arrays.
 */
#include "Flux2Core/Training/Optimizer/ResumableOptimizer.h"

#include <cstdint>
#include <limits>

#include "Flux2Core/Utils/Flux2Debug.h"
#include "Tensor/Ops.h"

namespace flux2 {

namespace {

// Narrows without a check, so saveState tests both counters with fitsInt32 first.
tensor::Array int32Scalar(int64_t value) {
  return tensor::Array::fromVector<int32_t>({int32_t(value)}, {1}, tensor::int32);
}

bool fitsInt32(int64_t value) { return value >= 0 && value <= std::numeric_limits<int32_t>::max(); }

}  // namespace

void ResumableOptimizer::update(tensor::nn::Module& model, const tensor::nn::Parameters& gradients) {
  const tensor::nn::Parameters params = model.parameters();
  model.update(applyGradients(gradients, params));
}

tensor::nn::Parameters ResumableOptimizer::applyGradients(const tensor::nn::Parameters& gradients,
                                                          const tensor::nn::Parameters& params) {
  if (!restored_.empty()) adoptRestored(gradients);
  // Counted before the loop because applySingle may divide by a term that is zero at count 0.
  ++updates_;
  tensor::nn::Parameters updated;
  for (const auto& [key, gradient] : gradients) {
    auto param = params.find(key);
    if (param == params.end()) continue;  // a gradient for nothing the model holds
    std::vector<tensor::Array>& moments = moments_[key];
    // Moments are created at a parameter's first gradient, as zeros in float32 even for a
    // lower-precision parameter.
    if (moments.empty())
      for (int i = 0; i < momentsPerParameter(); ++i)
        moments.push_back(tensor::zeros(param->second.shape(), tensor::float32));
    updated[key] = applySingle(gradient, param->second, moments);
    ++step_;
  }
  return updated;
}

// Deals the parked arrays out in key order, a fixed number per gradient: 3 gradients with 2
// moments each need exactly 6 arrays.
void ResumableOptimizer::adoptRestored(const tensor::nn::Parameters& gradients) {
  const int64_t per = momentsPerParameter();
  const int64_t expected = int64_t(gradients.size()) * per;
  if (int64_t(restored_.size()) != expected) throwMismatch(expected, int64_t(restored_.size()));
  // Saved in parameter-path order, which is the gradient map's order for the same parameters.
  size_t next = 0;
  // Filled apart from moments_, so a shape mismatch part way leaves the parked arrays and the
  // current moments as they were.
  std::map<std::string, std::vector<tensor::Array>> moments;
  for (const auto& [key, gradient] : gradients) {
    for (int64_t k = 0; k < per; ++k, ++next) {
      if (restored_[next].shape() != gradient.shape()) throwMismatch(expected, int64_t(restored_.size()));
      moments[key].push_back(tensor::astype(restored_[next], tensor::float32));
    }
  }
  moments_ = std::move(moments);
  restored_.clear();
}

std::vector<tensor::Array> ResumableOptimizer::stateArrays() const {
  std::vector<tensor::Array> list{int32Scalar(updates_)};
  // Saving between a restore and the first update must write the parked moments, as moments_ is
  // still empty then.
  if (!restored_.empty()) {
    list.insert(list.end(), restored_.begin(), restored_.end());
    return list;
  }
  for (const auto& [key, moments] : moments_) list.insert(list.end(), moments.begin(), moments.end());
  return list;
}

std::map<std::string, tensor::Array> ResumableOptimizer::saveState() const {
  if (!fitsInt32(step_) || !fitsInt32(updates_)) throwInvalidFormat("step counter beyond the 32-bit range");
  const std::vector<tensor::Array> list = stateArrays();
  std::map<std::string, tensor::Array> state;
  state["_step"] = int32Scalar(step_);
  for (size_t i = 0; i < list.size(); ++i) state["state_" + std::to_string(i)] = list[i];
  state["_count"] = int32Scalar(int64_t(list.size()));
  addStateEntries(state);
  return state;
}

// A map without "_step" keeps the current counter, while a missing "_count" or numbered entry
// throws.
void ResumableOptimizer::restoreState(const std::map<std::string, tensor::Array>& state) {
  if (state.empty()) throwInvalidFormat("Missing _count key");
  if (auto s = state.find("_step"); s != state.end()) step_ = s->second.item<int32_t>();
  auto countEntry = state.find("_count");
  if (countEntry == state.end()) throwInvalidFormat("Missing _count key");
  const int64_t count = countEntry->second.item<int32_t>();
  if (count < 0) throwInvalidFormat("Negative _count");
  std::vector<tensor::Array> list;
  // Looks entries up by number because the map sorts its keys as text, which puts state_10 before
  // state_2.
  for (int64_t i = 0; i < count; ++i) {
    auto entry = state.find("state_" + std::to_string(i));
    if (entry == state.end()) throwInvalidFormat("Missing state_" + std::to_string(i) + " key");
    list.push_back(entry->second);
  }
  // The first entry is the update count, the rest are moments. With 2 moments per parameter, 5
  // entries fit 2 parameters, while 4 leave 3 moments and are refused.
  if (!list.empty() && int64_t(list.size() - 1) % momentsPerParameter() != 0)
    throwInvalidFormat("state arrays do not pair up with parameters");
  // Old moments go only after the list has passed the checks above. A count of 0 leaves no moments
  // and restarts updates_ at 0.
  moments_.clear();
  restored_.clear();
  updates_ = 0;
  if (!list.empty()) {
    updates_ = list.front().item<int32_t>();
    restored_.assign(list.begin() + 1, list.end());
  }
  Flux2Debug::info(std::string(logTag()) + "Restored " + std::to_string(list.size()) + " state arrays from step " +
                   std::to_string(step_));
}

}  // namespace flux2
