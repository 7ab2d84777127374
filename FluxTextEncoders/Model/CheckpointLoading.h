#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tensor/NN/FillCheck.h"

namespace fluxtext {

// The steps the Qwen decoders share when they read a checkpoint folder.
struct CheckpointLoading {
  struct Quantization {
    int groupSize;
    int bits;
  };

  // The "quantization" object {"group_size", "bits"} of a config.json; none when it is absent,
  // null or lacks either member. A read error of the file propagates; a record whose bits and
  // group size are no supported affine format throws std::runtime_error naming the file.
  static std::optional<Quantization> readQuantization(const std::string& configPath);
  // Every Linear and Embedding becomes its affine quantized form with unset contents.
  static void quantizeLayers(tensor::nn::Module& model, const Quantization& quantization);
  // The quantization of config.json applied to a fresh model, after the debug line
  // `linePrefix` + "groupSize=G, bits=B"; nothing without one.
  static void quantizeAsConfigured(tensor::nn::Module& model, const std::string& configPath,
                                   const std::string& linePrefix);
  // The weight files to read, joined to the folder; empty when there are none.
  static std::vector<std::string> weightFiles(const std::string& folder);
  // All tensors of the files, memory-mapped; a later file's key replaces an earlier one.
  static tensor::nn::Parameters readTensors(const std::vector<std::string>& files);
  // Strict update (unknown keys refused); on failure the warning line `warningPrefix` + the
  // error's text, then a lenient update that skips the unknown keys. A tensor of the wrong shape
  // for its parameter is refused either way (the update error propagates). Evaluates every
  // parameter the weights filled.
  static void applyWeights(tensor::nn::Module& model, const tensor::nn::Parameters& weights,
                           const std::string& warningPrefix);
  // What a decoder may leave unread: its output head under `headPrefix` when the logits use the
  // embedding table instead; nothing otherwise.
  static tensor::nn::FillCheck::MayStay tiedHead(bool tied, const std::string& headPrefix);
  // Whether some key names the output head.
  static bool hasHeadKey(const tensor::nn::Parameters& weights);
};

}  // namespace fluxtext
