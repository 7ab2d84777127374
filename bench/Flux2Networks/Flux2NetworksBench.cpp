// Times one double-stream and one single-stream block of FLUX.2 klein 4B at 1024×1024 (4096 image
// and 512 text tokens) with bf16 and with 8-bit weights (section "blocks"), and the small-decoder
// VAE decode of a 128×128 latent in bfloat16, in float32, and in float32 with its convolutions'
// operands rounded to bf16, that one also under the buffer cache limit the pipeline sets for its
// decode phase (section "vae"; BENCH_ONLY=blocks|vae). The yardstick is oneDNN's
// bf16 product rate on a shape of the blocks' projections, timed alternately with every case: ratio = (product,
// attention and convolution FLOPs / that rate) / measured time. A decode is also set against its own convolutions:
// each of their shapes run directly on oneDNN (alternately with the decodes), every layer at its shape's rate.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Common/BenchCommandLine.h"
#include "Common/Yardsticks.h"
#include "Flux2Core/Configuration/Flux2TransformerConfig.h"
#include "Flux2Core/Configuration/MemoryConfig.h"
#include "Flux2Core/Configuration/VAEConfig.h"
#include "Flux2Core/Transformer/Flux2SingleTransformerBlock.h"
#include "Flux2Core/Transformer/Flux2TransformerBlock.h"
#include "Flux2Core/VAE/AutoencoderKLFlux2.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Tensor.h"
#include "bench/Flux2Networks/Flux2Bench.h"

namespace {

using tensor::Array;
void toBf16(tensor::nn::Module& m) {
  tensor::nn::Parameters p;
  for (auto& [k, v] : m.parameters()) p[k] = tensor::astype(v, tensor::bfloat16);
  m.update(p);
  std::vector<Array> all;
  for (auto& [k, v] : m.parameters()) all.push_back(v);
  tensor::eval(all);
}

void evalParameters(tensor::nn::Module& m) {
  std::vector<Array> all;
  for (auto& [k, v] : m.parameters()) all.push_back(v);
  tensor::eval(all);
}

Array randomBf16(const tensor::Shape& shape, uint64_t seed) {
  Array a = tensor::astype(tensor::random::normal(shape, tensor::float32, 0.0, 1.0, tensor::random::key(seed)),
                           tensor::bfloat16);
  a.eval();
  return a;
}

std::vector<flux2::ModulationParams> sets(int n, int64_t dim, uint64_t seed) {
  std::vector<flux2::ModulationParams> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({randomBf16({1, dim}, seed + 3 * i),
                   tensor::astype(randomBf16({1, dim}, seed + 3 * i + 1) * 0.1f, tensor::bfloat16),
                   randomBf16({1, dim}, seed + 3 * i + 2)});
  }
  return out;
}

void report(const char* name, double t, double flops, double rate) {
  std::printf("%-34s %8.3f s   %7.1f GFLOP   ideal %7.3f s   ratio %.2f\n", name, t, flops / 1e9, flops / rate,
              flops / rate / t);
}

}  // namespace

const bench::Usage usage{
    .synopsis = "flux2-networks-bench",
    .description =
        "One double-stream and one single-stream FLUX.2 klein 4B block at 1024x1024 with bf16 and\n"
        "8-bit weights, and the small-decoder VAE decode of a 128x128 latent, against oneDNN's bf16\n"
        "product rate timed alternately; each decode also against its own convolutions on oneDNN.\n",
    .sections = "blocks, vae"};

int main(int argc, char** argv) {
  bench::arguments(argc, argv, usage);
  using namespace flux2;
  const Flux2TransformerConfig cfg = Flux2TransformerConfig::klein4B();
  const int64_t H = cfg.numAttentionHeads, D = cfg.attentionHeadDim, d = H * D, mlp = 3 * d;
  const int64_t imgTokens = 4096, txtTokens = 512, L = imgTokens + txtTokens;
  bench::startBenchmark();
  // The machine is shared, so the yardstick runs between the timings of every case.
  bench::GemmYardstick yardstick(true, 4608, 9216, 3072);
  std::printf("yardstick: %s, timed alternately with every case\n\n", yardstick.name().c_str());
  auto paired = [&](const char* name, const std::function<void()>& fn, double flops) {
    const auto p = bench::pairedSeconds(
        fn, [&] { yardstick.run(); }, 2, 3);
    const double rate = yardstick.flops() / p.yardstick;
    report(name, p.ours, flops, rate);
    return std::pair<double, double>{p.ours, rate};
  };

  const double doubleFlops = bench::doubleBlockFlops(L, d, mlp);
  const double singleFlops = bench::singleBlockFlops(L, d, mlp);

  Flux2RoPE rope(cfg.axesDimsRope, cfg.ropeTheta, 8);
  RotaryTables tables = rope(generateCombinedPositionIDs(txtTokens, 64, 64));
  Array img = randomBf16({1, imgTokens, d}, 1), txt = randomBf16({1, txtTokens, d}, 2),
        joint = randomBf16({1, L, d}, 3);
  Array temb = randomBf16({1, d}, 4);
  auto imgMod = sets(2, d, 10), txtMod = sets(2, d, 20), singleMod = sets(1, d, 30);

  double stepSeconds[2] = {0, 0};
  for (int quantized = 0; quantized < 2 && bench::section("blocks"); ++quantized) {
    tensor::random::seed(7);
    auto dbl = std::make_shared<Flux2TransformerBlock>(d, H, D, 3.0f);
    auto sgl = std::make_shared<Flux2SingleTransformerBlock>(d, H, D, 3.0f);
    toBf16(*dbl);
    toBf16(*sgl);
    if (quantized) {
      tensor::nn::quantize(*dbl, 64, 8);
      tensor::nn::quantize(*sgl, 64, 8);
      evalParameters(*dbl);
      evalParameters(*sgl);
    }
    const char* kind = quantized ? "8-bit" : "bf16";
    const auto [td, rateDouble] = paired((std::string("double-stream block, ") + kind).c_str(),
                                         [&] {
                                           auto out = (*dbl)(img, txt, temb, tables, imgMod, txtMod);
                                           tensor::eval(out.img, out.txt);
                                         },
                                         doubleFlops);
    const auto [ts, rateSingle] = paired((std::string("single-stream block, ") + kind).c_str(),
                                         [&] { (*sgl)(joint, Array(), temb, tables, singleMod).eval(); }, singleFlops);
    const double rate = std::max(rateDouble, rateSingle);
    stepSeconds[quantized] = cfg.numLayers * td + cfg.numSingleLayers * ts;
    const double stepFlops = cfg.numLayers * doubleFlops + cfg.numSingleLayers * singleFlops;
    std::printf("projected step (%lld + %lld blocks), %s: %.2f s   ratio %.2f   (yardstick %.1f GFLOP/s, load %s)\n\n",
                (long long)cfg.numLayers, (long long)cfg.numSingleLayers, kind, stepSeconds[quantized],
                stepFlops / rate / stepSeconds[quantized], rate / 1e9, bench::loadAverage().c_str());
  }

  // The pipeline's own decode phase runs in float32 (unless the request asks for half precision),
  // its convolutions' operands rounded to bf16 where oneDNN has AMX tiles, under its
  // phase's buffer cache limit.
  const int64_t pipelineLimit =
      MemoryConfig::PhaseLimits::forModel(Flux2Model::klein4B, MemoryConfig::CacheProfile::automatic).vaeDecoding;
  struct VaeCase {
    const char* name;
    tensor::Dtype dtype;
    bool bf16Products;
    bool pipelineLimit;
  };
  const VaeCase vaeCases[] = {{"VAE small decoder 128x128 -> 1024, bf16", tensor::bfloat16, false, false},
                              {"VAE small decoder 128x128 -> 1024, f32", tensor::float32, false, false},
                              {"VAE small decoder, f32 with bf16 products", tensor::float32, true, false},
                              {"VAE small decoder, pipeline's (f32, bf16 products, cache limit)", tensor::float32,
                               true, true}};
  for (const VaeCase& c : vaeCases) {
    if (!bench::section("vae")) break;
    const VAEConfig vcfg = VAEConfig::flux2SmallDecoder();
    tensor::random::seed(8);
    AutoencoderKLFlux2 vae(vcfg);
    if (c.dtype == tensor::bfloat16) toBf16(vae);
    if (c.bf16Products) vae.allowBf16Products();
    evalParameters(vae);
    Array z = tensor::astype(randomBf16({1, vcfg.latentChannels, 128, 128}, 5), c.dtype);
    const size_t previousLimit = tensor::memory::cacheLimit();
    if (c.pipelineLimit) tensor::memory::setCacheLimit(size_t(pipelineLimit));
    tensor::memory::clearCache();
    const size_t before = tensor::memory::activeMemory();
    tensor::memory::resetPeakMemory();
    // The GEMM yardstick and each convolution shape of the decoder at oneDNN's rate, alternately
    // with the decodes.
    const bench::VaeWork work = bench::decoderWork(vcfg, 128, 128);
    const bool bf16 = c.dtype == tensor::bfloat16 || (c.bf16Products && tensor::backend::bf16ConvolutionProducts());
    bench::VaeConvolutionRate convolutions(work, bf16);
    double gemm = 1e30;
    const auto p = bench::pairedSeconds(
        [&] { vae.decode(z).eval(); },
        [&] {
          gemm = std::min(gemm, bench::bestSeconds([&] { yardstick.run(); }, 1));
          convolutions.run();
        },
        2, 3);
    const double t = p.ours, rate = yardstick.flops() / gemm;
    report(c.name, t, work.total(), rate);
    const double convSeconds = convolutions.seconds(rate);
    std::printf("  its convolutions at oneDNN's rate for each shape (and the attention at the GEMM rate): %.3f s, "
                "ratio %.2f (target >= 0.70)%s\n",
                convSeconds, convSeconds / t, convSeconds / t >= 0.7 ? "" : "  MISS");
    const size_t peak = tensor::memory::peakMemory();
    tensor::memory::setCacheLimit(previousLimit);
    std::printf("  (%.3f s, yardstick %.1f GFLOP/s, load %s%s)\n", t, rate / 1e9, bench::loadAverage().c_str(),
                c.pipelineLimit ? (", cache limit " + std::to_string(pipelineLimit >> 20) + " MiB").c_str() : "");
    std::printf("VAE decode peak memory %.2f GiB above %.2f GiB held before (weights, latent)\n\n",
                double(peak - std::min(peak, before)) / double(1ull << 30), double(before) / double(1ull << 30));
  }
  return 0;
}
