#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Flux2Core/Configuration/Quantization.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

class AutoencoderKLFlux2;
class Flux2Transformer2DModel;
class LoRAManager;

// Reading FLUX.2 transformer and VAE weight files, renaming checkpoint keys to the networks'
// module paths, putting the weights into the networks, and merging LoRA adapters into them.
// Stateless. A weight dictionary maps checkpoint names (before mapping) or module paths (after)
// to arrays; arrays read from files are memory-mapped views, never copies.
struct Flux2WeightLoader {
  using Weights = tensor::nn::Parameters;

  // "model.safetensors", "diffusion_pytorch_model.safetensors"; and the prefix "flux-2-klein".
  static const std::set<std::string>& singleFileNames();
  static const std::vector<std::string>& singleFilePrefixes();
  // The parts a complete transformer has, in order.
  static const std::vector<std::string>& requiredTransformerPrefixes();

  // ---- Weight files

  // Every tensor of the folder's weight files (the single file, else the prefixed files, else one
  // complete shard series, else every weight file), a later file's key replacing an earlier one.
  // Throws Flux2WeightLoaderError::noWeightsFound when there is no weight file, and passes the
  // array library's read errors on.
  static Weights loadWeightsFromFolder(const std::string& path);
  // An existing file is read alone; anything else is loaded as a folder.
  static Weights loadWeights(const std::filesystem::path& location);
  // The folder as read; only logs the quantization that will be applied.
  static Weights loadQuantizedTransformer(const std::string& path, TransformerQuantization quantization);

  struct Completeness {
    bool complete = false;
    std::vector<std::string> missing;  // required prefixes without any key
  };
  static Completeness verifyTransformerWeights(const Weights& weights);
  // Parameter counts per top-level group, largest first, and the total (info lines).
  static void summarizeWeights(const Weights& weights);

  // ---- Checkpoint key layouts

  // True when some key begins with "double_blocks." or "single_blocks.".
  static bool isBFLFormat(const Weights& weights);
  static std::string mapTransformerKeySimple(const std::string& key);
  // Both mappings empty `weights` as they go and return the module-path dictionary. The Diffusers
  // mapping dequantizes qint8 pairs (key._data × key._scale) to float16; the BFL mapping splits
  // the fused projections, reorders the final modulation and converts bfloat16 to float16, except
  // for tensors holding values beyond float16's range, which stay bfloat16.
  static Weights mapDiffusersTransformerWeights(Weights& weights);
  static Weights mapBFLTransformerWeights(Weights& weights);
  // The decimal block number after `prefix` at the start of `key`; 0 when there is none.
  static int64_t extractBlockIndex(const std::string& key, const std::string& prefix);

  // ---- Applying weights to the networks

  // Maps `weights` (which it empties) by its layout and assigns every tensor whose module path the
  // transformer has. Unknown keys are logged (ten at most) and skipped; parameters the file does
  // not supply keep their values. Every shape and element type is checked before anything is
  // assigned: a mismatch throws and leaves the transformer as it was (tensor::TensorError::update
  // for a shape, Flux2WeightLoaderError::weightMismatch for a non-floating tensor), and a dictionary of
  // which nothing fits throws Flux2Error::modelNotLoaded.
  static void applyTransformerWeights(Weights& weights, Flux2Transformer2DModel& transformer);
  // The same for the VAE, with the latent batch-norm statistics stored when both are present.
  static void applyVAEWeights(const Weights& weights, AutoencoderKLFlux2& vae);
  // The file's tensors under the VAE's parameter names, convolutions channels-last; `origins`, when
  // given, records each one's file name and axis order for the messages.
  static Weights mapVAEWeights(const Weights& weights, tensor::nn::WeightOrigins* origins = nullptr);

  // Reads the transformer weights at `location` (a file or a folder) into a freshly built
  // transformer, with the checks and messages of applyTransformerWeights, and for every
  // quantization but bf16 replaces each linear layer whose input width is a multiple of the group
  // size by its quantized form. Works one transformer block at a time, so the file's pages and
  // any converted or quantized copies are resident for one block at once; with bf16 the weights
  // stay views of the file. Any failure leaves the transformer as it was.
  static void loadTransformer(const std::filesystem::path& location, Flux2Transformer2DModel& transformer,
                              TransformerQuantization quantization);

  // ---- LoRA

  // Folds every adapter of the manager into the transformer's weights (W + scale·B·A), one block
  // at a time; quantized layers are dequantized, merged and quantized again with their own
  // settings. Layers without a weight, and adapters whose shape does not fit the weight, are
  // logged and skipped. Never throws.
  static void mergeLoRAWeights(const LoRAManager& manager, Flux2Transformer2DModel& transformer);
  // Batches in the order their block prefix first appears, paths kept in order within a batch.
  static std::vector<std::pair<std::string, std::vector<std::string>>> groupLoRALayersByBlock(
      const std::vector<std::string>& paths);
  // "transformerBlocks.4" or "singleTransformerBlocks.17" for block members, else the first
  // path component.
  static std::string blockPrefix(const std::string& path);
};

}  // namespace flux2
