#pragma once
// Which parameters of a module tree a loader left as they were built.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tensor/NN/Module.h"

namespace tensor::nn {

// Made once the tree has its final layers (quantized ones included) and before any tensor is
// applied: afterwards a parameter that still holds the very array it held then was never filled,
// however the loader assigned the others (update(), a slot of its own, a replaced layer), and would
// compute with its start values.
class FillCheck {
 public:
  using MayStay = std::function<bool(const std::string& path)>;

  explicit FillCheck(const Module& model);
  // Paths of the unfilled parameters, in path order, less those `mayStay` names: what a family
  // leaves unread on purpose (an output head tied to the embedding, an optional part).
  std::vector<std::string> unfilled(const Module& model, const MayStay& mayStay = {}) const;
  // The text a loader's error carries for them ("no tensor filled \"<first>\"" and how many more,
  // the path named under `namePrefix`), or none when every parameter was filled.
  std::optional<std::string> failure(const Module& model, const MayStay& mayStay = {},
                                     const std::string& namePrefix = "") const;

  // For a loader that fills the tree from one map keyed by parameter paths and refuses before it
  // changes anything: the parameters (of `modelParameters`, the tree's parameters()) that the map
  // does not name, less those `mayStay` names.
  static std::vector<std::string> unnamed(const Parameters& modelParameters, const Parameters& weights,
                                          const MayStay& mayStay = {});
  // The failure text of such a list; none when it is empty.
  static std::optional<std::string> failureText(const std::vector<std::string>& unfilled,
                                                const std::string& namePrefix = "");

 private:
  Parameters initial_;  // held, so that no array made later can take an initial one's address
};

}  // namespace tensor::nn
