#include "tests/ParakeetASR/TinyParakeet.h"

#include "ParakeetASR/Networks/FastConformerEncoder.h"
#include "ParakeetASR/Networks/JointNetwork.h"
#include "ParakeetASR/Networks/PredictionNetwork.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/Transforms.h"

namespace testparakeet {
namespace {

tensor::nn::Parameters randomLike(const tensor::nn::Module& module, uint64_t seed) {
  tensor::random::KeyScope scope(seed);
  tensor::nn::Parameters out;
  for (const auto& [name, array] : module.parameters()) {
    tensor::Array r = tensor::random::normal(array.shape()) * 0.2f;
    if (name.find("running_var") != std::string::npos || name.find("norm") != std::string::npos)
      r = tensor::abs(r) + 0.5f;
    out[name] = tensor::contiguous(r);
    out[name].eval();
  }
  return out;
}

}  // namespace

parakeet::ParakeetBundleContents tinyContents(const TinySizes& s) {
  parakeet::ParakeetBundleContents b;
  b.encoder.melBins = s.melBins;
  b.encoder.dModel = s.dModel;
  b.encoder.layers = s.layers;
  b.encoder.heads = s.heads;
  b.encoder.ffExpansion = 2;
  b.encoder.convKernel = s.convKernel;
  b.encoder.subsamplingFactor = 8;
  b.encoder.subsamplingChannels = s.subsamplingChannels;
  b.encoder.maxFrames = s.maxFrames;
  b.decoder = {s.vocab, s.predHidden, s.predLayers};
  b.joint = {s.dModel, s.predHidden, s.jointHidden, s.vocab, 5, "relu"};
  b.config = parakeet::configFor(b.encoder, b.decoder, b.joint, {0, 1, 2, 3, 4});
  const char* letters = "abcdefghijklmnopqrstuvwxyz";
  b.vocabulary[0] = "<unk>";
  b.vocabulary[1] = "<|nospeech|>";
  for (int64_t id = 2; id < s.vocab; ++id) {
    const int64_t i = id - 2;
    b.vocabulary[id] = (i % 3 == 0 ? "\xE2\x96\x81" : "") + std::string(1, letters[i % 26]);
  }
  if (s.vocab > 30) {
    b.vocabulary[s.vocab - 3] = "<|en|>";
    b.vocabulary[s.vocab - 2] = "<|de|>";
    b.vocabulary[s.vocab - 1] = "<|fr|>";
  }
  return b;
}

parakeet::ParakeetBundleContents randomContents(const TinySizes& s) {
  parakeet::ParakeetBundleContents b = tinyContents(s);
  b.encoderWeights = randomLike(parakeet::FastConformerEncoder(b.encoder), s.seed);
  b.decoderWeights = randomLike(parakeet::PredictionNetwork(b.decoder), s.seed + 1);
  b.jointWeights = randomLike(parakeet::JointNetwork(b.joint), s.seed + 2);
  return b;
}

void writeTinyModel(const std::filesystem::path& folder, const TinySizes& sizes) {
  parakeet::writeParakeetBundle(folder, randomContents(sizes));
}

}  // namespace testparakeet
