#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// An optimizer whose whole state fits a flat map of arrays, so a checkpoint can carry it and a
// resumed run continues exactly where the saved one stopped.
//
// State map: "_step" (int32 [1], the per-array update counter), "state_<i>" (the inner state list:
// the number of updates, then every parameter's moments in parameter-path order) and "_count"
// (int32 [1], the list's length).
class ResumableOptimizer {
 public:
  ResumableOptimizer(float learningRate, float weightDecay) : learningRate(learningRate), weightDecay(weightDecay) {}
  virtual ~ResumableOptimizer() = default;

  float learningRate;
  float weightDecay;

  // Grows by one per parameter array updated (not per update call).
  int64_t step() const { return step_; }

  // One update of the model's parameters named by the gradient tree's keys. A state restored
  // before is matched to those parameters at the first update (Error::stateMismatch when its
  // arrays do not fit them).
  void update(tensor::nn::Module& model, const tensor::nn::Parameters& gradients);
  // New parameter values for the gradients, without touching the model (the compiled step
  // assigns them itself). Advances the optimizer's state.
  tensor::nn::Parameters applyGradients(const tensor::nn::Parameters& gradients, const tensor::nn::Parameters& params);

  std::map<std::string, tensor::Array> saveState() const;
  // Checks the map, takes the step counter and the inner state back (bit for bit).
  void restoreState(const std::map<std::string, tensor::Array>& state);

  // The inner state list (what saveState numbers), lazy arrays included.
  std::vector<tensor::Array> stateArrays() const;

 protected:
  // Arrays of moment state per parameter.
  virtual int momentsPerParameter() const = 0;
  // The update of one parameter from its gradient; rewrites `moments` (float32, shaped like the
  // parameter) and returns the new value in the parameter's dtype.
  virtual tensor::Array applySingle(const tensor::Array& gradient, const tensor::Array& parameter,
                                    std::vector<tensor::Array>& moments) = 0;
  // Extra entries of the state map (Lion marks its maps).
  virtual void addStateEntries(std::map<std::string, tensor::Array>&) const {}
  // "[ResumableAdamW] " or "[ResumableLion] ".
  virtual const char* logTag() const = 0;
  [[noreturn]] virtual void throwInvalidFormat(const std::string& text) const = 0;
  [[noreturn]] virtual void throwMismatch(int64_t expected, int64_t found) const = 0;

  int64_t updates_ = 0;  // update calls so far (bias correction)

 private:
  void adoptRestored(const tensor::nn::Parameters& gradients);

  int64_t step_ = 0;
  std::map<std::string, std::vector<tensor::Array>> moments_;  // by parameter path
  std::vector<tensor::Array> restored_;                        // moments awaiting their parameters
};

}  // namespace flux2
