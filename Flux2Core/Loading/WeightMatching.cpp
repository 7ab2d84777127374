/*
 * Compares a renamed weight dictionary with a network's parameters, using keys, shapes and element
 * types. match() looks from the file's side and sets aside tensors the network lacks;
 * checkShapesAndTypes() then tests the pairs that remain; requireComplete() looks from the
 * network's side for parameters nothing fills. None of them assigns anything, so callers run them
 * ahead of the network's update. The remaining functions only log.
 */
#include "Flux2Core/Loading/WeightMatching.h"

#include <vector>

#include "Flux2Core/Loading/Flux2WeightLoaderError.h"
#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"

namespace flux2::weightmatching {

// An unmatched key is counted and logged but is not an error here. Parameters without a tensor go
// unnoticed at this stage; requireComplete() finds those.
Match match(const Weights& mapped, const Weights& modelKeys, const std::string& warningPrefix, const std::string& what,
            const std::function<bool(const std::string&)>& skip) {
  Match m;
  for (const auto& [key, array] : mapped) {
    if (skip && skip(key)) continue;
    if (modelKeys.count(key)) {
      m.update[key] = array;
      continue;
    }
    // The counter runs on past ten although the logging stops: 13 unmatched keys give ten lines
    // and then "... and 3 more".
    if (++m.missing <= 10) Flux2Debug::info(warningPrefix + key);
  }
  if (m.missing > 10) Flux2Debug::info("... and " + std::to_string(m.missing - 10) + " more " + what);
  return m;
}

// Each key of `update` must exist in `modelKeys`, or at() throws std::out_of_range; entries from
// match() meet this.
void checkShapesAndTypes(const Weights& update, const Weights& modelKeys, const tensor::nn::WeightOrigins& origins) {
  std::vector<std::string> mismatched;
  std::string message;
  for (const auto& [key, array] : update) {
    const auto& current = modelKeys.at(key);
    // Shape mismatches are collected so that one error can list them, whereas a wrong element type
    // throws at once, ahead of any mismatches gathered so far. A tensor wrong in both respects is
    // reported for its shape.
    if (array.shape() != current.shape()) {
      mismatched.push_back(tensor::nn::shapeMismatch(key, current.shape(), array.shape(), origins));
      message += (message.empty() ? "" : ", ") + mismatched.back();
    } else if (tensor::isFloating(current.dtype()) && !tensor::isFloating(array.dtype())) {
      throw Flux2WeightLoaderError::weightMismatch(key + " holds " + tensor::dtypeName(array.dtype()) +
                                                   " values where floating-point weights are expected");
    }
  }
  if (!mismatched.empty())
    throw tensor::TensorError::update("parameter update rejected; shape mismatches: " + message, {}, {}, mismatched);
}

void requireComplete(const Weights& update, const Weights& modelKeys, const std::string& component,
                     const tensor::nn::FillCheck::MayStay& mayStay) {
  // A failure text is present only if some parameter has no entry in `update` and `mayStay` does
  // not exempt it; without one the function returns quietly.
  if (const auto failure =
          tensor::nn::FillCheck::failureText(tensor::nn::FillCheck::unnamed(modelKeys, update, mayStay)))
    throw Flux2Error::weightLoadingFailed("the " + component + " weights leave a parameter unfilled: " + *failure);
}

// Leaves early when verbose logging is off, which spares the scan over the keys.
void logTransformerKeys(const Weights& modelKeys) {
  if (!Flux2Debug::isLoggable(Flux2Debug::Level::verbose)) return;
  size_t doubles = 0, singles = 0;
  std::vector<std::string> embedders;
  for (const auto& [key, array] : modelKeys) {
    if (key.rfind("transformerBlocks.", 0) == 0) ++doubles;
    if (key.rfind("singleTransformerBlocks.", 0) == 0) ++singles;
    // Matched anywhere in the key, unlike the two prefixes above. "contextEmbedder.weight" does
    // not contain "xEmbedder", so it appears only in the total.
    if (key.find("timeGuidanceEmbed") != std::string::npos || key.find("xEmbedder") != std::string::npos)
      embedders.push_back(key);
  }
  Flux2Debug::verbose("Model parameter keys:");
  Flux2Debug::verbose("  - transformerBlocks params: " + std::to_string(doubles));
  Flux2Debug::verbose("  - singleTransformerBlocks params: " + std::to_string(singles));
  Flux2Debug::verbose("  - time/embedder params: " + std::to_string(embedders.size()));
  Flux2Debug::verbose("  - total params: " + std::to_string(modelKeys.size()));
  for (const auto& key : embedders) Flux2Debug::verbose("    " + key);
}

// Needs just shapes and element types, so the block-by-block load can log weights whose arrays it
// has already dropped. The map is sorted, so the ten shown are the first by key, not by order of
// loading.
void logAppliedTransformerWeights(const AppliedWeights& applied, size_t missing) {
  size_t shown = 0;
  for (auto it = applied.begin(); it != applied.end() && shown < 10; ++it, ++shown)
    Flux2Debug::info("  Weight " + it->first + ": shape=" + shapeText(it->second.first) +
                     ", dtype=" + tensor::dtypeName(it->second.second));
  Flux2Debug::info("Applied " + std::to_string(applied.size()) + " weights to transformer (" + std::to_string(missing) +
                   " not found)");
}

// Reduces whole arrays to shape and element type, so both ways of loading log in the same form.
void logAppliedTransformerWeights(const Weights& update, size_t missing) {
  AppliedWeights applied;
  for (const auto& [key, array] : update) applied[key] = {array.shape(), array.dtype()};
  logAppliedTransformerWeights(applied, missing);
}

}  // namespace flux2::weightmatching
