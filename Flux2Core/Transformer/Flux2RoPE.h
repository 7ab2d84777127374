#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// Cosine and sine tables [tokens, totalDims], float32; columns 2k and 2k + 1 are equal.
struct RotaryTables {
  tensor::Array cos;
  tensor::Array sin;
};

// Four-axis rotary position embedding with a small least-recently-used cache of tables.
// Holds no parameters, so weight loading never reaches it.
class Flux2RoPE : public tensor::nn::Module {
 public:
  Flux2RoPE(std::vector<int64_t> axesDims, float theta, int cacheMaxSize);
  std::string typeName() const override { return "Flux2RoPE"; }

  // ids: [N, axes] integer position ids.
  RotaryTables operator()(const tensor::Array& ids);
  void clearCache();
  size_t cacheCount();

  // Rotates query and key [B, H, S, D] in adjacent pairs by tables [S, D]; through the fused
  // kernel when it can serve the call, else by plain array arithmetic.
  static std::pair<tensor::Array, tensor::Array> apply(const tensor::Array& query, const tensor::Array& key,
                                                       const tensor::Array& cos, const tensor::Array& sin);
  // One array, same dispatch.
  static tensor::Array rotate(const tensor::Array& x, const tensor::Array& cos, const tensor::Array& sin);
  // The plain-array rotation: x·cos + partner(x)·sin with partner pairs (−x[2k+1], x[2k]).
  static tensor::Array rotateReference(const tensor::Array& x, const tensor::Array& cos, const tensor::Array& sin);

  const std::vector<int64_t> axesDims;
  const float theta;
  const int64_t totalDims;
  const int cacheMaxSize;

 private:
  struct RoPECacheEntry {
    tensor::Array cos;
    tensor::Array sin;
    int64_t lastAccess = 0;
    std::vector<int64_t> ids;  // the exact ids the tables were computed from
  };

  RotaryTables computeEmbeddings(const tensor::Array& ids) const;

  std::map<std::string, RoPECacheEntry> cache_;
  int64_t accessCounter_ = 0;
  std::mutex lock_;
};

// int32 [length, 4], row i = (0, 0, 0, i).
tensor::Array generateTextPositionIDs(int64_t length);
// int32 [height * width, 4], row-major over the latent patch grid, row (0, r, c, 0).
tensor::Array generateImagePositionIDs(int64_t height, int64_t width);
// The text rows followed by the image rows.
tensor::Array generateCombinedPositionIDs(int64_t textLength, int64_t height, int64_t width);

}  // namespace flux2
