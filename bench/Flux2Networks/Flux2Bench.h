#pragma once
// What the FLUX.2 benchmarks share: the product, attention and convolution FLOPs of the networks,
// the oneDNN bf16 rate they are measured against, and the machine's load.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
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

// The VAE decoder's work: each convolution (its output pixels, channels and kernel) and the
// products of its middle attention.
struct VaeWork {
  struct Conv {
    double pixels;
    int64_t cin, cout, kernel;
    double flops() const { return 2.0 * pixels * double(cin) * double(cout) * double(kernel * kernel); }
  };
  std::vector<Conv> convs;
  double attention = 0;
  void conv(double pixels, int64_t cin, int64_t cout, int64_t k) { convs.push_back({pixels, cin, cout, k}); }
  void resnet(double pixels, int64_t cin, int64_t cout) {
    conv(pixels, cin, cout, 3);
    conv(pixels, cout, cout, 3);
    if (cin != cout) conv(pixels, cin, cout, 1);
  }
  void attend(double pixels, double c) { attention += 4 * 2.0 * pixels * c * c + 2 * 2.0 * pixels * pixels * c; }
  double convFlops() const {
    double f = 0;
    for (const Conv& c : convs) f += c.flops();
    return f;
  }
  double total() const { return convFlops() + attention; }
};

// The VAE decoder of an h × w latent.
inline VaeWork decoderWork(const flux2::VAEConfig& c, int64_t h, int64_t w) {
  std::vector<int64_t> widths(c.effectiveDecoderChannels().rbegin(), c.effectiveDecoderChannels().rend());
  VaeWork f;
  double px = double(h) * double(w);
  f.conv(px, c.latentChannels, c.latentChannels, 1);  // postQuantConv
  f.conv(px, c.latentChannels, widths[0], 3);
  f.resnet(px, widths[0], widths[0]);
  f.attend(px, double(widths[0]));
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
  return f;
}

inline double decoderFlops(const flux2::VAEConfig& c, int64_t h, int64_t w) { return decoderWork(c, h, w).total(); }

// The time the decoder's convolutions take at oneDNN's convolution rate: each distinct shape run
// directly on a 128 × 128 map (DirectConv), its layers' FLOPs at that shape's rate. `timeOne`
// times one run of a shape (the caller alternates it with its own case).
struct VaeConvolutionRate {
  struct Shape {
    int64_t cin, cout, kernel;
    std::unique_ptr<DirectConv> conv;
    double flops = 0;  // of the decoder's layers of this shape
    double best = 1e30;
  };
  std::vector<Shape> shapes;
  double attention = 0;
  VaeConvolutionRate(const VaeWork& work, bool bf16) : attention(work.attention) {
    for (const VaeWork::Conv& c : work.convs) {
      auto same = [&](const Shape& s) { return s.cin == c.cin && s.cout == c.cout && s.kernel == c.kernel; };
      auto it = std::find_if(shapes.begin(), shapes.end(), same);
      if (it == shapes.end()) {
        shapes.push_back({c.cin, c.cout, c.kernel, std::make_unique<DirectConv>(bf16, 128, 128, c.cin, c.cout, c.kernel)});
        it = shapes.end() - 1;
      }
      it->flops += c.flops();
    }
  }
  // Runs every shape once, keeping each one's best time.
  void run() {
    for (Shape& s : shapes) {
      const auto t0 = std::chrono::steady_clock::now();
      s.conv->run();
      s.best = std::min(s.best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  // Seconds of the decoder's convolutions at their shapes' rates, its attention at `productRate`.
  double seconds(double productRate) const {
    double t = attention / productRate;
    for (const Shape& s : shapes) t += s.flops / (s.conv->flops / s.best);
    return t;
  }
};

// oneDNN's bf16 GEMM at a shape of the transformer's projections ([4608, 3072] × [3072, 9216]),
// best of `runs` after a warm-up, in FLOP/s.
inline double bf16MatmulRate(int runs = 5) {
  GemmYardstick yardstick(true, 4608, 9216, 3072);
  return yardstick.flops() / bestSeconds([&] { yardstick.run(); }, runs);
}

}  // namespace bench
