#pragma once
// The autoencoder's decoder: packed latent [B, 128, h, w] to image [B, 3, 16h, 16w]. Every 3x3
// convolution runs in row strips with a one-row halo and every group norm uses whole-map statistics,
// so the strip height bounds the working memory without changing the result.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ErnieImage/ErnieDims.h"
#include "ErnieImage/ErnieLayers.h"
#include "Tensor/Array.h"

namespace ernie {

class ErnieVAE {
 public:
  struct Conv {
    tensor::Array weight;  // [out, kh, kw, in]
    tensor::Array bias;
  };
  struct Norm {
    tensor::Array weight, bias;
  };
  struct Resnet {
    Norm norm1;
    Conv conv1;
    Norm norm2;
    Conv conv2;
    std::optional<Conv> shortcut;
  };
  struct UpBlock {
    std::vector<Resnet> resnets;
    std::optional<Conv> upsample;
  };
  struct Attention {
    Norm norm;
    ErnieLinear q, k, v, out;
  };
  // Per-group mean and inverse deviation, [B, groups] float32 each.
  struct Stats {
    tensor::Array mean, invStd;
  };

  explicit ErnieVAE(const std::string& dir, const ErnieDims::Vae& dims = {});

  std::vector<tensor::Array> arrays() const;
  // stripRows below 1 means the whole height; the result is channels-first and unclamped.
  tensor::Array decode(const tensor::Array& packed, int64_t stripRows) const;

  // [B, 4C, h, w] -> [B, C, 2h, 2w]: packed channel 4c + 2dy + dx is channel c at (2y + dy, 2x + dx).
  static tensor::Array unpack(const tensor::Array& packed);
  // Rows of one strip of a map of H rows: [first, end) of the strip and of its input with the halo.
  struct Strip {
    int64_t start, end, inStart, inEnd;
    bool padTop, padBottom;
  };
  static std::vector<Strip> strips(int64_t rows, int64_t stripRows);

  tensor::Array bnMean, bnVar;
  Conv postQuantConv, convIn;
  std::vector<Resnet> midResnets;
  Attention midAttention;
  std::vector<UpBlock> upBlocks;
  Norm normOut;
  Conv convOut;
  ErnieDims::Vae dims;

 private:
  Stats groupStats(const tensor::Array& x) const;
  tensor::Array statsNormSiLU(const tensor::Array& rows, const Stats& stats, const Norm& norm) const;
  tensor::Array resnet(const Resnet& r, const tensor::Array& x, int64_t stripRows) const;
  tensor::Array upsample(const Conv& conv, const tensor::Array& x, int64_t stripRows) const;
  tensor::Array attention(const tensor::Array& x) const;
  tensor::Array outputStage(const tensor::Array& x, int64_t stripRows) const;
};

}  // namespace ernie
