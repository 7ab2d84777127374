#pragma once
// The decoder-only language model whose last hidden states condition the transformer.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ErnieImage/ErnieDims.h"
#include "ErnieImage/ErnieLayers.h"
#include "Tensor/Array.h"
#include "Tensor/NN/DecoderBlock.h"

namespace ernie {

class ErnieTokenizer;

class ErnieTextEncoder {
 public:
  // A decoder layer: the decoder block over the stored projections (each multiplied where it lies,
  // none stacked), its attention computed in float32 with the rotary tables of the whole prompt.
  using Layer = tensor::nn::DecoderBlock;

  explicit ErnieTextEncoder(const std::string& dir, const ErnieDims::Text& dims = {});

  // The prompt's ids, special tokens included, cut to the first dims.maxTokens.
  static std::vector<int32_t> tokens(const std::string& prompt, const ErnieTokenizer& tokenizer,
                                     const ErnieDims::Text& dims = {});

  // Last-layer hidden states [1, n, hidden] of the ids, in the embedding's dtype.
  tensor::Array encode(const std::vector<int32_t>& ids) const;
  // (-u[d/2:], u[:d/2]) along the last axis.
  static tensor::Array rotateHalf(const tensor::Array& u);
  std::vector<tensor::Array> arrays() const;

  // The rotary tables cos/sin [1, 1, n, headDim] of positions 0..n-1, in float32.
  static std::pair<tensor::Array, tensor::Array> rotaryTables(int64_t n, const ErnieDims::Text& dims);

  ErnieEmbedding embed;
  std::vector<std::shared_ptr<Layer>> layers;
  ErnieDims::Text dims;
};

}  // namespace ernie
