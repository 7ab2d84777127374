// Putting mapped weight dictionaries into the transformer and the VAE.
#include <utility>

#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Flux2Core/Loading/KeyText.h"
#include "Flux2Core/Loading/WeightMatching.h"
#include "Flux2Core/Transformer/Flux2Transformer2DModel.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Flux2Core/VAE/AutoencoderKLFlux2.h"
#include "Tensor/NN/ConvWeights.h"
#include "Tensor/Ops.h"

namespace flux2 {

namespace {

using keytext::endsWith;
using keytext::replaceAll;

}  // namespace

// Picks the key mapping by file format, then matches and checks the result by key, shape and
// element type before the transformer is touched. The update comes last, so a throw from any of
// these checks leaves the transformer's parameters as they were.
void Flux2WeightLoader::applyTransformerWeights(Weights& weights, Flux2Transformer2DModel& transformer) {
  // Counted before the mapping, so that the error below reports the tensors passed in, whatever
  // the mapping does to the dictionary.
  const size_t n = weights.size();
  Weights mapped;
  if (isBFLFormat(weights)) {
    Flux2Debug::info("Detected BFL native format weights");
    mapped = mapBFLTransformerWeights(weights);
  } else {
    Flux2Debug::info("Detected Diffusers format weights");
    mapped = mapDiffusersTransformerWeights(weights);
  }
  const Weights modelKeys = transformer.parameters();
  weightmatching::logTransformerKeys(modelKeys);
  auto m = weightmatching::match(mapped, modelKeys, "Warning: No parameter found for key: ", "missing parameters");
  // Tested ahead of completeness: a file for another model then gets this message instead of a
  // complaint about a single unfilled parameter.
  if (m.update.empty()) {
    throw Flux2Error::modelNotLoaded("None of the " + std::to_string(n) +
                                     " loaded tensors match the transformer — the weight files belong to a "
                                     "different model or component");
  }
  weightmatching::checkShapesAndTypes(m.update, modelKeys);
  weightmatching::requireComplete(m.update, modelKeys, "transformer");
  // The update needs no verification of its own: match() kept only keys the transformer has, and
  // the two checks above settled shapes, types and completeness.
  transformer.update(m.update, tensor::nn::Verify::None);
  weightmatching::logAppliedTransformerWeights(m.update, m.missing);
}

// One key that starts with either prefix decides the format. A dictionary without such a key, an
// empty one included, counts as Diffusers.
bool Flux2WeightLoader::isBFLFormat(const Weights& weights) {
  for (const auto& [key, array] : weights)
    if (key.rfind("double_blocks.", 0) == 0 || key.rfind("single_blocks.", 0) == 0) return true;
  return false;
}

// Renames each key by running it through the whole rule table, and reorders the axes of
// convolution kernels. If two keys end up with the same name, the one visited later replaces the
// earlier.
Flux2WeightLoader::Weights Flux2WeightLoader::mapVAEWeights(const Weights& weights,
                                                            tensor::nn::WeightOrigins* origins) {
  // Order matters, because each rule works on the result of those before it. The mid_block rules
  // must precede "resnets.", which would otherwise rewrite part of their pattern; "to_out.0." must
  // precede "to_out.", and "post_quant_conv." must precede "quant_conv.". For example,
  // "encoder.mid_block.attentions.0.to_out.0.weight" becomes "encoder.midBlock.1.to_out.0.weight"
  // and then "encoder.midBlock.1.toOut.weight".
  static const std::pair<const char*, const char*> kRules[] = {
      {"encoder.conv_in.", "encoder.convIn."},
      {"encoder.conv_out.", "encoder.convOut."},
      {"encoder.conv_norm_out.", "encoder.convNormOut."},
      {"decoder.conv_in.", "decoder.convIn."},
      {"decoder.conv_out.", "decoder.convOut."},
      {"decoder.conv_norm_out.", "decoder.convNormOut."},
      {"down_blocks.", "downBlocks."},
      {"up_blocks.", "upBlocks."},
      {"encoder.mid_block.resnets.0.", "encoder.midBlock.0."},
      {"encoder.mid_block.attentions.0.", "encoder.midBlock.1."},
      {"encoder.mid_block.resnets.1.", "encoder.midBlock.2."},
      {"decoder.mid_block.resnets.0.", "decoder.midBlock.0."},
      {"decoder.mid_block.attentions.0.", "decoder.midBlock.1."},
      {"decoder.mid_block.resnets.1.", "decoder.midBlock.2."},
      {"resnets.", "0."},
      {"conv_shortcut.", "convShortcut."},
      {"upsamplers.0.conv.", "1.conv."},
      {"downsamplers.0.conv.", "1.conv."},
      {"group_norm.", "groupNorm."},
      {"to_q.", "toQ."},
      {"to_k.", "toK."},
      {"to_v.", "toV."},
      {"to_out.0.", "toOut."},
      {"to_out.", "toOut."},
      {"post_quant_conv.", "postQuantConv."},
      {"quant_conv.", "quantConv."},
      {"bn.", "latentBatchNorm."},
      {"running_mean", "runningMean"},
      {"running_var", "runningVar"},
      {"num_batches_tracked", "numBatchesTracked"},
  };
  Weights out;
  for (const auto& [key, array] : weights) {
    std::string target = key;
    for (const auto& [from, to] : kRules) replaceAll(target, from, to);
    // Convolution kernels are stored in PyTorch order.
    const bool kernel = endsWith(key, ".weight") && array.ndim() == 4;
    // Four dimensions tell a kernel from the other ".weight" tensors, such as one-dimensional norm
    // scales or two-dimensional linear weights, which pass through unchanged.
    out[target] = kernel ? tensor::nn::channelsLastFromPyTorch(array) : array;
    // Remembers the file's own key and the axis reordering, so that a shape error can be told in
    // the file's terms. An empty axis list means the axes were not moved.
    if (origins) (*origins)[target] = {key, kernel ? tensor::nn::channelsLastAxes(4) : std::vector<int>{}};
  }
  return out;
}

// Parameters and latent batch-norm statistics take separate ways into the VAE: parameters go
// through match() and update(), the running mean and variance through loadBatchNormStats().
void Flux2WeightLoader::applyVAEWeights(const Weights& weights, AutoencoderKLFlux2& vae) {
  const size_t n = weights.size();
  tensor::nn::WeightOrigins origins;
  const Weights mapped = mapVAEWeights(weights, &origins);
  const Weights modelKeys = vae.parameters();
  if (Flux2Debug::isLoggable(Flux2Debug::Level::verbose)) {
    Flux2Debug::verbose("VAE model parameter keys (first 20 of " + std::to_string(modelKeys.size()) + " flattened):");
    size_t shown = 0;
    for (auto it = modelKeys.begin(); it != modelKeys.end() && shown < 20; ++it, ++shown)
      Flux2Debug::verbose("  - " + it->first);
  }
  // Keys containing "running" are kept out of both the update and the missing count, because the
  // statistics are looked up by name below. "latentBatchNorm.numBatchesTracked" does not contain
  // that word and is matched like any other key.
  auto m =
      weightmatching::match(mapped, modelKeys, "VAE Warning: No parameter found for key: ", "missing VAE parameters",
                            [](const std::string& key) { return key.find("running") != std::string::npos; });
  // The statistics are checked with the parameters, so a bad file stores nothing.
  auto mean = mapped.find("latentBatchNorm.runningMean");
  auto var = mapped.find("latentBatchNorm.runningVar");
  // The statistics count only as a pair. With just one of them present neither is checked or
  // loaded, and the error further down names the absent one, or the mean if both are absent.
  const bool stats = mean != mapped.end() && var != mapped.end();
  if (stats) {
    // The expected shapes and types come from the VAE's current statistics, which take the place
    // of the parameter dictionary in this call.
    weightmatching::checkShapesAndTypes(
        {{"latentBatchNorm.runningMean", mean->second}, {"latentBatchNorm.runningVar", var->second}},
        {{"latentBatchNorm.runningMean", vae.batchNormRunningMean()},
         {"latentBatchNorm.runningVar", vae.batchNormRunningVar()}},
        origins);
  }
  // With the origins passed along, a mismatch in a reordered kernel is reported under its file key
  // and axis order, not the renamed one.
  weightmatching::checkShapesAndTypes(m.update, modelKeys, origins);
  if (stats) vae.loadBatchNormStats(mean->second, var->second);
  if (m.update.empty()) {
    throw Flux2Error::modelNotLoaded("None of the " + std::to_string(n) +
                                     " loaded tensors match the VAE — the weight files belong to a different "
                                     "model or component");
  }
  // The release's latent batch norm has no affine part: its scale and shift stay one and zero.
  weightmatching::requireComplete(m.update, modelKeys, "VAE", [](const std::string& path) {
    return path == "latentBatchNorm.weight" || path == "latentBatchNorm.bias";
  });
  // The latents are normalised with these statistics, so they are as needed as any weight.
  if (!stats)
    throw Flux2Error::weightLoadingFailed("the VAE weights leave a parameter unfilled: no tensor filled \"" +
                                          std::string(mean == mapped.end() ? "bn.running_mean" : "bn.running_var") +
                                          "\"");
  // Besides the two batch-norm entries exempted above, every parameter has a matching entry by
  // now, so the update is not asked to verify again.
  vae.update(m.update, tensor::nn::Verify::None);
  Flux2Debug::info("Applied " + std::to_string(m.update.size()) + " weights to VAE (" + std::to_string(m.missing) +
                   " not found)");
}

}  // namespace flux2
