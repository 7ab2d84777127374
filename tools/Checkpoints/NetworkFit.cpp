/*
 * Tries the weights on the network itself and turns the update's error into one line of bounded
 * length.
 */
#include "tools/Checkpoints/NetworkFit.h"

#include <vector>

namespace checkpoints {
namespace {

constexpr size_t kShown = 5;

}  // namespace

std::optional<std::string> misfit(tensor::nn::Module& network, const tensor::nn::Parameters& weights,
                                  const std::string& name, const tensor::nn::WeightOrigins& origins) {
  try {
    network.update(weights, tensor::nn::Verify::All, origins);
    return std::nullopt;
  } catch (const tensor::TensorError& e) {
    // Only an update's misfit becomes text; other tensor errors go on to the caller.
    if (e.kind() != tensor::TensorError::Kind::update) throw;
    std::vector<std::string> problems;
    // The order decides what is shown: with five or more missing keys, the unexpected and
    // misshapen ones appear only in the count.
    for (const auto& k : e.missingKeys()) problems.push_back("missing " + k);
    for (const auto& k : e.unknownKeys()) {
      const auto origin = origins.find(k);
      problems.push_back("unexpected " + (origin == origins.end() ? k : origin->second.name));
    }
    for (const auto& k : e.shapeMismatches()) problems.push_back(k);
    std::string text = "the checkpoint's " + name + " does not match its configuration: ";
    for (size_t i = 0; i < problems.size() && i < kShown; ++i) text += (i == 0 ? "" : "; ") + problems[i];
    // With 8 problems, five are listed and the line ends "; and 3 more (8 tensors in all)".
    if (problems.size() > kShown)
      text += "; and " + std::to_string(problems.size() - kShown) + " more (" + std::to_string(problems.size()) +
              " tensors in all)";
    return text;
  }
}

}  // namespace checkpoints
