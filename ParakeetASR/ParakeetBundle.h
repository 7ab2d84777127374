#pragma once
// Writes a Parakeet model folder of the runtime's own format: "encoder.mlmodelc",
// "decoder.mlmodelc", "joint.mlmodelc", "vocab.json" and "config.json". The converters and the
// tests' model builders go through here, so the folder the recogniser loads has one author.
#include <filesystem>
#include <map>
#include <string>

#include "ParakeetASR/Networks/ParakeetNetworkSizes.h"
#include "ParakeetASR/ParakeetConfig.h"
#include "Tensor/IO.h"
#include "Tensor/NN/Module.h"

namespace parakeet {

struct ParakeetBundleContents {
  ParakeetConfig config;
  EncoderSizes encoder;
  DecoderSizes decoder;
  JointSizes joint;
  tensor::nn::Parameters encoderWeights;  // names as FastConformerEncoder's parameters
  tensor::nn::Parameters decoderWeights;  // names as PredictionNetwork's parameters
  tensor::nn::Parameters jointWeights;    // names as JointNetwork's parameters
  std::map<int64_t, std::string> vocabulary;
};

// Throws std::invalid_argument when the configuration and the network sizes disagree. The weights
// are written one at a time and let go of: handed over with std::move, no more than the tensor at
// hand is held. `progress` is told each tensor's bytes as it is written.
void writeParakeetBundle(const std::filesystem::path& folder, ParakeetBundleContents contents,
                         const tensor::io::WriteProgress& progress = {});

// The configuration that goes with the network sizes (front-end values from `frontEnd`).
ParakeetConfig configFor(const EncoderSizes& encoder, const DecoderSizes& decoder, const JointSizes& joint,
                         const std::vector<int64_t>& durationBins, const ParakeetConfig& frontEnd = {});

}  // namespace parakeet
