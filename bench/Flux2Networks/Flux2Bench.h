#pragma once
// What the FLUX.2 benchmarks share: the product, attention and convolution FLOPs of the networks,
// the oneDNN bf16 rate they are measured against, and the machine's load.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Flux2Core/Configuration/Flux2TransformerConfig.h"
#include "Flux2Core/Configuration/VAEConfig.h"
#include "Tensor/Backend/Kernels.h"
#include "bench/Common/BenchClock.h"
#include "bench/Common/Yardsticks.h"

namespace bench {

// One double-stream and one single-stream block over `tokens` (text and image) at width d with
// an MLP of `mlp`: the projections and the two attention products.
inline double doubleBlockFlops(double tokens, double d, double mlp) {
  return 8.0 * tokens * d * d + 6.0 * tokens * d * mlp + 4.0 * tokens * tokens * d;
}
inline double singleBlockFlops(double tokens, double d, double mlp) {
  return 2.0 * tokens * d * (3 * d + 2 * mlp) + 2.0 * tokens * (d + mlp) * d + 4.0 * tokens * tokens * d;
}

// One transformer forward over `image` and `text` tokens: every block and the embeddings.
inline double transformerFlops(const flux2::Flux2TransformerConfig& c, double image, double text) {
  const double d = double(c.innerDim()), mlp = 3.0 * d, tokens = image + text;
  return c.numLayers * doubleBlockFlops(tokens, d, mlp) + c.numSingleLayers * singleBlockFlops(tokens, d, mlp) +
         2.0 * image * c.inChannels * d + 2.0 * text * c.jointAttentionDim * d + 2.0 * image * d * c.outChannels;
}

struct VaeFlops {
  double total = 0;
  void conv(double pixels, double cin, double cout, double k) { total += 2.0 * pixels * cin * cout * k * k; }
  void resnet(double pixels, double cin, double cout) {
    conv(pixels, cin, cout, 3);
    conv(pixels, cout, cout, 3);
    if (cin != cout) conv(pixels, cin, cout, 1);
  }
  void attention(double pixels, double c) { total += 4 * 2.0 * pixels * c * c + 2 * 2.0 * pixels * pixels * c; }
};

// The VAE decoder of an h × w latent.
inline double decoderFlops(const flux2::VAEConfig& c, int64_t h, int64_t w) {
  std::vector<int64_t> widths(c.effectiveDecoderChannels().rbegin(), c.effectiveDecoderChannels().rend());
  VaeFlops f;
  double px = double(h) * double(w);
  f.conv(px, c.latentChannels, c.latentChannels, 1);  // postQuantConv
  f.conv(px, c.latentChannels, widths[0], 3);
  f.resnet(px, widths[0], widths[0]);
  f.attention(px, widths[0]);
  f.resnet(px, widths[0], widths[0]);
  int64_t prev = widths[0];
  for (size_t i = 0; i < widths.size(); ++i) {
    for (int64_t j = 0; j <= c.layersPerBlock; ++j) {
      f.resnet(px, prev, widths[i]);
      prev = widths[i];
    }
    if (i + 1 < widths.size()) {
      px *= 4;
      f.conv(px, widths[i], widths[i], 3);
    }
  }
  f.conv(px, prev, c.outChannels, 3);
  return f.total;
}

// oneDNN's bf16 GEMM at a shape of the transformer's projections ([4608, 3072] × [3072, 9216]),
// best of `runs` after a warm-up, in FLOP/s.
inline double bf16MatmulRate(int runs = 5) {
  GemmYardstick yardstick(true, 4608, 9216, 3072);
  return yardstick.flops() / bestSeconds([&] { yardstick.run(); }, runs);
}

}  // namespace bench
