#pragma once
// Tiny FLUX.2 transformers and VAEs, and their checkpoints written in the public key layouts with
// the array library's own safetensors writer. The name tables (the demo model writer's Diffusers
// names, the BFL layout here) are written out independently of the loader's.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cctype>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "Flux2Core/Transformer/Flux2Transformer2DModel.h"
#include "Flux2Core/VAE/AutoencoderKLFlux2.h"
#include "Tensor/Tensor.h"
#include "tests/Support/BFLLayout.h"
#include "tests/Support/TinyCheckpoint.h"
#include "tests/Support/TinyFlux2.h"
#include "tools/KleinDemoModel/KleinDemoModel.h"

namespace flux2::testing {

using Weights = std::map<std::string, tensor::Array>;

inline std::filesystem::path freshDir(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("flux2-loading-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Widths that every quantization's group size divides (inner 64, MLP 192), except the text
// embedder's input of 32, which only the 32- and 16-wide groups take.
inline Flux2TransformerConfig tinyTransformerConfig(int64_t doubles = 2, int64_t singles = 2) {
  Flux2TransformerConfig c = Flux2TransformerConfig::klein4B();
  c.inChannels = 64;
  c.outChannels = 64;
  c.numLayers = doubles;
  c.numSingleLayers = singles;
  c.attentionHeadDim = 32;
  c.numAttentionHeads = 2;
  c.jointAttentionDim = 32;
  c.axesDimsRope = {8, 8, 8, 8};
  return c;
}

inline std::shared_ptr<Flux2Transformer2DModel> tinyTransformer(int64_t doubles = 2, int64_t singles = 2) {
  return std::make_shared<Flux2Transformer2DModel>(tinyTransformerConfig(doubles, singles),
                                                   MemoryOptimizationConfig::disabled);
}

// Random values for every parameter of a module (norm weights near one), in `dtype`.
inline Weights randomWeights(const tensor::nn::Module& m, uint64_t seed, tensor::Dtype dtype = tensor::float32) {
  return testsupport::randomParameters(m, seed, 0.3, 0.2, dtype);
}

// ---- Diffusers layout of the transformer

inline std::string diffusersName(const std::string& path) { return demo::diffusersTransformerKey(path); }

inline Weights diffusersCheckpoint(const Weights& modulePaths, const std::string& prefix = "") {
  Weights out;
  for (const auto& [path, array] : modulePaths) out[prefix + diffusersName(path)] = array;
  return out;
}

inline std::filesystem::path writeSafetensors(const std::filesystem::path& file, const Weights& weights,
                                              const std::map<std::string, std::string>& metadata = {}) {
  std::filesystem::create_directories(file.parent_path());
  tensor::io::saveSafetensors(file.string(), weights, metadata);
  return file;
}

// ---- VAE

// The Diffusers name of a VAE parameter, convolution kernels back in [out, in, kh, kw].
inline std::pair<std::string, tensor::Array> diffusersVAEEntry(const std::string& path, const tensor::Array& a) {
  const bool kernel = a.ndim() == 4 && path.size() > 7 && path.compare(path.size() - 7, 7, ".weight") == 0;
  return {demo::diffusersVAEKey(path), kernel ? tensor::transpose(a, {0, 3, 1, 2}) : a};
}

inline Weights diffusersVAECheckpoint(const Weights& modulePaths) {
  Weights out;
  for (const auto& [path, array] : modulePaths) out.insert(diffusersVAEEntry(path, array));
  return out;
}

// ---- LoRA adapters

struct LoRAPair {
  tensor::Array down;  // [rank, in]
  tensor::Array up;    // [out, rank]
};

// A LoRA adapter file: base.lora_A.weight and base.lora_B.weight per pair.
inline std::filesystem::path writeLoRA(const std::filesystem::path& file, const std::map<std::string, LoRAPair>& pairs,
                                       const std::map<std::string, std::string>& metadata = {}) {
  Weights w;
  for (const auto& [base, pair] : pairs) {
    if (!pair.down.isNull()) w[base + ".lora_A.weight"] = pair.down;
    if (!pair.up.isNull()) w[base + ".lora_B.weight"] = pair.up;
  }
  return writeSafetensors(file, w, metadata);
}

inline LoRAPair randomLoRA(int64_t out, int64_t in, int64_t rank, uint64_t seed,
                           tensor::Dtype dtype = tensor::float32) {
  return {
      tensor::astype(tensor::random::normal({rank, in}, tensor::float32, 0.0, 0.3, tensor::random::key(seed)), dtype),
      tensor::astype(tensor::random::normal({out, rank}, tensor::float32, 0.0, 0.3, tensor::random::key(seed + 1)),
                     dtype)};
}

inline void expectSameParameters(const tensor::nn::Module& a, const tensor::nn::Module& b) {
  auto pa = a.parameters(), pb = b.parameters();
  ASSERT_EQ(pa.size(), pb.size());
  for (const auto& [key, x] : pa) {
    ASSERT_TRUE(pb.count(key)) << key;
    const auto& y = pb.at(key);
    ASSERT_EQ(x.shape(), y.shape()) << key;
    ASSERT_EQ(x.dtype(), y.dtype()) << key;
    EXPECT_TRUE(
        tensor::allClose(tensor::astype(x, tensor::float32), tensor::astype(y, tensor::float32), 0, 0).item<bool>())
        << key;
  }
}

}  // namespace flux2::testing
