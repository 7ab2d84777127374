/*
 * Finds parameters that a loader missed, in one of two ways: comparing array identities with a
 * snapshot taken at construction, or comparing path names before loading. Either way yields a list
 * of paths, which failureText turns into one message or none.
 */
#include "Tensor/NN/FillCheck.h"

namespace tensor::nn {

FillCheck::FillCheck(const Module& model) : initial_(model.parameters()) {}

std::vector<std::string> FillCheck::unfilled(const Module& model, const MayStay& mayStay) const {
  std::vector<std::string> out;
  for (const auto& [path, array] : model.parameters()) {
    const auto it = initial_.find(path);
    // Identity decides, not contents: a loaded tensor equal to the start values still counts as
    // filled. So does a path absent from the snapshot.
    if (it == initial_.end() || it->second.id() != array.id()) continue;
    // Calling an empty std::function throws, hence the test first.
    if (!mayStay || !mayStay(path)) out.push_back(path);
  }
  return out;
}

std::optional<std::string> FillCheck::failure(const Module& model, const MayStay& mayStay,
                                              const std::string& namePrefix) const {
  return failureText(unfilled(model, mayStay), namePrefix);
}

std::vector<std::string> FillCheck::unnamed(const Parameters& modelParameters, const Parameters& weights,
                                            const MayStay& mayStay) {
  std::vector<std::string> out;
  for (const auto& [path, array] : modelParameters)
    if (!weights.count(path) && (!mayStay || !mayStay(path))) out.push_back(path);
  return out;
}

std::optional<std::string> FillCheck::failureText(const std::vector<std::string>& left, const std::string& namePrefix) {
  if (left.empty()) return std::nullopt;
  std::string text = "no tensor filled \"" + namePrefix + left.front() + "\"";
  // Three paths left give the first by name and "(nor 2 more parameters)".
  if (left.size() > 1) text += " (nor " + std::to_string(left.size() - 1) + " more parameters)";
  return text;
}

}  // namespace tensor::nn
