#pragma once
// The ERNIE-Image-Turbo download at small widths, laid out as its diffusers repository is:
// "model_index.json", "scheduler/", "tokenizer/", "transformer/" (a numbered series with
// "diffusion_pytorch_model.safetensors.index.json"), "text_encoder/" (a config.json and a numbered
// series with "model.safetensors.index.json", keys under "language_model.model.") and "vae/"
// (one "diffusion_pytorch_model.safetensors" with the encoder beside the decoder). Names are the
// released ones, every convolution kernel is in PyTorch order [out, in, kh, kw], and the text
// encoder holds one layer more than the transformer is conditioned on, as the release does.
// Random bfloat16 weights; the sizes keep the released head widths and packing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/Support/TinyCheckpoint.h"

namespace testsupport {

struct TinyErnieSizes {
  int64_t textHidden = 64;
  int64_t textLayers = 3;  // stored; "num_hidden_layers"
  int64_t textHeads = 2;
  int64_t textKvHeads = 1;
  int64_t textHeadDim = 128;
  int64_t textMlp = 96;
  int64_t vocabulary = 300;
  int64_t hidden = 256;  // transformer: heads of 128
  int64_t heads = 2;
  int64_t mlp = 256;
  int64_t blocks = 3;
  int64_t latentChannels = 32;  // the autoencoder's; the transformer sees 4 times as many, 2x2-packed
  int64_t vaeMid = 64;
  std::vector<int64_t> vaeWidths = {64, 64, 32, 32};  // up blocks' outputs
};

// Called with a network's folder name ("transformer", "text_encoder", "vae") and its tensors by
// stored key, before they are written: a test's change to the download.
using ErnieEdit = std::function<void(const std::string& folder, Weights& weights)>;

// Writes the download into `root` (created), drawing the weights from `seed`.
void writeTinyErnieDiffusers(const std::filesystem::path& root, const TinyErnieSizes& sizes = {}, uint64_t seed = 1,
                             const ErnieEdit& edit = {});

// The same weights as a converted copy holds them, written into `to` from the download at `from`:
// channels-last kernels [out, kh, kw, in], the modulation as "adaln_modulation", the VAE's attention
// output as "to_out", one file per network, and the text encoder without its unused last layer and
// without a config.json.
void writeTinyErnieConverted(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace testsupport
