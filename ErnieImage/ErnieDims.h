#pragma once
// The network sizes of ERNIE-Image-Turbo, in one record read by every network. The defaults are the
// released model's; a model folder written at a smaller size of the same shape is read with the
// widths and counts its tensors carry (see read()).
#include <array>
#include <cstdint>
#include <string>

namespace tensor::nn {
struct DecoderBlockSpec;
}

namespace ernie {

struct ErnieDims {
  struct Text {
    int64_t hidden = 3072;
    int64_t layers = 25;
    int64_t heads = 32;
    int64_t kvHeads = 8;
    int64_t headDim = 128;
    int64_t mlp = 9216;
    float normEps = 1e-5f;
    double ropeBase = 1000000.0;
    int64_t maxTokens = 2048;

    // The sizes of the text encoder's layers as the decoder block takes them.
    tensor::nn::DecoderBlockSpec blockSpec() const;
  };
  struct Transformer {
    int64_t hidden = 4096;
    int64_t heads = 32;
    int64_t headDim = 128;
    int64_t mlp = 12288;
    int64_t blocks = 36;
    int64_t latentChannels = 128;
    int64_t textWidth = 3072;
    std::array<int64_t, 3> ropeAxes{32, 48, 48};
    double ropeBase = 256.0;
    float normEps = 1e-6f;
    int64_t stopEvery = 3;  // blocks between cancellation questions
  };
  struct Vae {
    int64_t latentChannels = 32;  // before the 2x2 packing
    int64_t midWidth = 512;
    int64_t groups = 32;
    int64_t upBlocks = 4;
    int64_t resnetsPerBlock = 3;
    int64_t attentionChunk = 4096;
    int64_t statsChunkRows = 128;
  };
  Text text;
  Transformer transformer;
  Vae vae;

  // The defaults, with the widths and counts taken from the tensor headers of the model folder's
  // "text_encoder", "transformer" and "vae" shards (only headers are read; a folder or tensor that
  // cannot be read leaves the default, so the networks report the fault when they load). The text
  // encoder runs `num_hidden_layers` - 1 layers when "text_encoder/config.json" states it, else the
  // layers its shards hold, at most the released 25; a config.json that cannot be read, or whose
  // count is out of bounds, throws ErnieError::badWeights.
  static ErnieDims read(const std::string& modelsDir);
};

}  // namespace ernie
