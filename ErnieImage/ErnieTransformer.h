#pragma once
// The single-stream diffusion transformer: packed latent, timestep and text states in, a tensor of
// the latent's shape out.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ErnieImage/ErnieDims.h"
#include "ErnieImage/ErnieLayers.h"
#include "Tensor/Array.h"
#include "Tensor/Transforms.h"

namespace ernie {

class ErnieWeightFolder;

class ErnieTransformer {
 public:
  enum class Stream { reference, bf16Matmuls, bf16 };

  struct Block {
    tensor::Array saNorm, mlpNorm;
    tensor::Array normQ, normK;
    ErnieLinear qkv;  // q, k, v rows stacked
    ErnieLinear out;
    ErnieLinear gateUp;  // gate rows then up rows
    ErnieLinear down;
    std::vector<tensor::Array> arrays() const;
  };

  struct Positions {
    tensor::Array cos, sin;  // [1, L, 1, headDim] bfloat16
    int64_t imageTokens = 0;
  };

  // The six modulation chunks shared by all blocks: attention shift, scale, gate; MLP shift, scale, gate.
  using Chunks = std::array<tensor::Array, 6>;

  explicit ErnieTransformer(const std::string& dir, const ErnieDims::Transformer& dims = {});
  // From tensors already taken out of files or made in memory; consumes the folder.
  ErnieTransformer(ErnieWeightFolder& folder, const ErnieDims::Transformer& dims);
  ErnieTransformer(const ErnieTransformer&) = delete;
  ErnieTransformer& operator=(const ErnieTransformer&) = delete;

  // Forces the weights: the top-level ones together, then one block at a time.
  void materialize();

  // x [B, C, h, w], timestep [B], text [B, T, textWidth] -> [B, C, h, w]. shouldStop is asked after
  // every third block; when it answers true the call throws ErnieError::cancelled.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& timestep, const tensor::Array& text,
                           const Positions& positions, const std::function<bool()>& shouldStop);

  static Positions positions(int64_t h, int64_t w, int64_t textTokens, const ErnieDims::Transformer& dims = {});
  // sin(t·f) then cos(t·f), f_j = exp(-ln(10000)·j/(dim/2)); [B, dim] float32.
  static tensor::Array timestepEmbedding(const tensor::Array& t, int64_t dim);
  // One block on the sequence s [B, L, hidden].
  static tensor::Array block(const Block& b, Stream stream, const tensor::Array& s, const Chunks& m,
                             const tensor::Array& cos, const tensor::Array& sin, const ErnieDims::Transformer& dims);
  // u·cos + rotateHalf(u)·sin for heads [B, L, H, D] and tables [1, L, 1, D].
  static tensor::Array applyRotary(const tensor::Array& u, const tensor::Array& cos, const tensor::Array& sin);

  tensor::Array xEmbedWeight;  // [hidden, 1, 1, latentChannels]
  tensor::Array xEmbedBias;
  ErnieLinear textProj, time1, time2, adaln;
  std::vector<Block> blocks;
  ErnieLinear finalModulation, finalLinear;
  Stream stream = Stream::reference;
  std::optional<std::map<std::string, tensor::Array>> taps;
  std::vector<tensor::ArrayFunction> compiledBlocks;
  ErnieDims::Transformer dims;

 private:
  void compileBlocks();
};

}  // namespace ernie
