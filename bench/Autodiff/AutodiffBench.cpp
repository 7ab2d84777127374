// The fusing compile and the backward pass at training sizes, each against a yardstick timed
// alternately in the same run:
// - a chain of 8 element-wise operations on 64 Mi floats, compiled (one pass) against a
//   multi-threaded copy of the same bytes, and against the same chain uncompiled;
// - a valueAndGrad step over the LoRA factors of a stack of LoRA linear layers (bf16, klein width,
//   1024 tokens) against oneDNN's bf16 product on the layer's shape;
// - the backward pass of a deep stack of blocks checkpointed and plain: time and peak memory;
// - forward and backward of one FLUX.2 klein double-stream block (bf16, 1024 tokens: 768 image and
//   256 text), gradients for the inputs and every weight, against 3x the forward's product FLOPs
//   at oneDNN's bf16 rate, plain and compiled (as the trainer runs its step), and the same step's
//   products alone on the same yardstick (the ceiling of that ratio).
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Common/BenchClock.h"
#include "Common/BenchCommandLine.h"
#include "Common/Yardsticks.h"
#include "Flux2Core/Configuration/Flux2TransformerConfig.h"
#include "Flux2Core/Training/Model/LoRAInjectedLinear.h"
#include "Flux2Core/Transformer/Flux2TransformerBlock.h"
#include "Tensor/NN/Gradients.h"
#include "Tensor/Tensor.h"

namespace {

using tensor::Array;

Array randomArray(const tensor::Shape& shape, uint64_t seed, tensor::Dtype dtype, float scale = 1.0f) {
  Array a = tensor::astype(
      tensor::multiply(tensor::random::normal(shape, tensor::float32, 0.0, 1.0, tensor::random::key(seed)), scale),
      dtype);
  a.eval();
  return a;
}

std::vector<Array> chain(const std::vector<Array>& in) {
  Array t = tensor::add(tensor::multiply(in[0], 1.5f), 0.25f);
  t = tensor::maximum(tensor::subtract(t, in[0]), -0.5f);
  t = tensor::multiply(tensor::abs(t), 0.75f);
  t = tensor::minimum(tensor::add(t, in[0]), 2.0f);
  return {t};
}

void fusedChain() {
  const int64_t n = int64_t(64) << 20;
  const Array x = randomArray({n}, 1, tensor::float32);
  auto compiled = tensor::compile(chain);
  bench::CopySweep copy;
  copy.size = size_t(n) * 4;
  copy.src.assign(copy.size, 1);
  copy.dst.assign(copy.size, 0);
  const double bytes = 2.0 * double(n) * 4;  // one read and one write of every element
  const auto fused = bench::pairedSeconds([&] { compiled({x})[0].eval(); }, [&] { copy.run(); });
  bench::report("8-op chain, 64 Mi floats, compiled vs copy (GB/s)", bytes / fused.ours / 1e9,
                copy.bytes() / fused.yardstick / 1e9, "GB/s", 0.6);
  const auto plain = bench::pairedSeconds([&] { compiled({x})[0].eval(); }, [&] { chain({x})[0].eval(); });
  bench::report("8-op chain, compiled vs uncompiled (1/s)", 1.0 / plain.ours, 1.0 / plain.yardstick, "1/s", 1.0);
  std::printf("  compiled %.3f s, uncompiled %.3f s, copy %.3f s (load %s)\n", plain.ours, plain.yardstick,
              fused.yardstick, bench::loadAverage().c_str());
  // One core on 256 KiB (input and output in its cache): the rate the pass's arithmetic allows,
  // less the cost of building and fusing the graph, which a 16-element call measures.
  const int threads = tensor::backend::threadCount();
  tensor::backend::setThreadCount(1);
  const int64_t small = 64 << 10;
  const Array xs = randomArray({small}, 2, tensor::float32), xt = randomArray({16}, 3, tensor::float32);
  const double call = bench::bestSeconds([&] { compiled({xt})[0].eval(); }, 50);
  const double inCache = bench::bestSeconds([&] { compiled({xs})[0].eval(); }, 50) - call;
  tensor::backend::setThreadCount(threads);
  const double core = 2.0 * double(small) * 4 / inCache / 1e9, yard = copy.bytes() / fused.yardstick / 1e9;
  std::printf(
      "  one core in cache %.2f GB/s (%.2f ns per element, %.0f us per call outside the pass): compute limit at %d "
      "threads %.1f GB/s = %.2f of the copy\n",
      core, inCache / double(small) * 1e9, call * 1e6, threads, core * threads, core * threads / yard);
}

// Layers of LoRA linear maps with a GELU between them; the base weights are frozen.
class LoRAStack : public tensor::nn::Module {
 public:
  LoRAStack(int64_t width, int layerCount, int64_t rank) {
    for (int i = 0; i < layerCount; ++i) {
      tensor::nn::Linear base(width, width, false, tensor::bfloat16);
      auto lora = flux2::LoRAInjectedLinear::from(base, rank, float(rank));
      lora->loraB = randomArray({rank, width}, 100 + uint64_t(i), tensor::bfloat16, 0.01f);
      layers.push_back(lora);
    }
    registerChildList("layers", layers);
    freeze();
    for (auto& l : layers) l->unfreeze(false, {"loraA", "loraB"});
  }
  Array operator()(Array x) const {
    for (size_t i = 0; i < layers.size(); ++i) {
      x = (*layers[i])(x);
      if (i + 1 < layers.size()) x = tensor::gelu(x);
    }
    return x;
  }
  std::vector<std::shared_ptr<tensor::nn::Linear>> layers;
};

void loraStack() {
  const int64_t tokens = 1024, width = 3072, rank = 16;
  const int layerCount = 4;
  tensor::random::seed(3);
  LoRAStack stack(width, layerCount, rank);
  std::vector<Array> all;
  for (auto& [k, v] : stack.parameters()) all.push_back(v);
  tensor::eval(all);
  const Array x = randomArray({1, tokens, width}, 5, tensor::bfloat16);
  auto vg = tensor::nn::valueAndGrad([](tensor::nn::Module& m, const std::vector<Array>& in) {
    const Array y = static_cast<LoRAStack&>(m)(in[0]);
    return std::vector<Array>{tensor::mean(tensor::square(tensor::astype(y, tensor::float32)))};
  });
  auto step = [&] {
    auto [loss, grads] = vg(stack, {x});
    std::vector<Array> out{loss[0]};
    for (auto& [k, g] : grads) out.push_back(g);
    tensor::eval(out);
  };
  // Products: the forward pass, and the input cotangent through every layer but the first (the
  // input itself gets none); the rank-16 factors' products are left out.
  const double layerFlops = 2.0 * double(tokens) * double(width) * double(width);
  const double flops = double(2 * layerCount - 1) * layerFlops;
  bench::GemmYardstick gemm(true, tokens, width, width);
  const auto t = bench::pairedSeconds(
      step, [&] { gemm.run(); }, 3, 2);
  bench::report("LoRA stack valueAndGrad, 4 x 3072, 1024 tokens (GFLOP/s)", flops / t.ours / 1e9,
                gemm.flops() / t.yardstick / 1e9, "GFLOP/s", 0.5);
  std::printf("  %.3f s per step; yardstick %s (load %s)\n", t.ours, gemm.name().c_str(), bench::loadAverage().c_str());
}

void checkpointedStack() {
  const int blocks = 16;
  const int64_t rows = 4096, width = 512;
  auto block = [](const std::vector<Array>& in) {
    const Array a = tensor::matmul(in[0], in[1]);
    return std::vector<Array>{tensor::add(in[0], tensor::multiply(tensor::gelu(a), 0.1f))};
  };
  std::vector<Array> args{randomArray({rows, width}, 1, tensor::float32)};
  std::vector<int> argnums{0};
  for (int i = 0; i < blocks; ++i) {
    args.push_back(randomArray({width, width}, 10 + uint64_t(i), tensor::float32, 0.05f));
    argnums.push_back(i + 1);
  }
  auto run = [&](bool checkpointed, size_t& peak) {
    tensor::ArrayFunction step = checkpointed ? tensor::checkpoint(block) : tensor::ArrayFunction(block);
    auto loss = [&](const std::vector<Array>& p) {
      Array h = p[0];
      for (int i = 0; i < blocks; ++i) h = step({h, p[size_t(i) + 1]})[0];
      return std::vector<Array>{tensor::sum(tensor::square(h))};
    };
    const size_t base = tensor::memory::activeMemory();
    tensor::memory::resetPeakMemory();
    {
      auto [values, grads] = tensor::valueAndGrad(loss, argnums)(args);
      grads.push_back(values[0]);
      tensor::eval(grads);
    }
    peak = tensor::memory::peakMemory() - base;
  };
  size_t plainPeak = 0, savedPeak = 0;
  const auto t = bench::pairedSeconds([&] { run(true, savedPeak); }, [&] { run(false, plainPeak); }, 3);
  bench::report("16-block stack backward, checkpointed vs plain (1/s)", 1.0 / t.ours, 1.0 / t.yardstick, "1/s", 0.7);
  const double mib = double(1 << 20), activation = double(rows * width * 4);
  std::printf(
      "  peak above the inputs: checkpointed %.0f MiB, plain %.0f MiB (%.2f of plain; one activation %.0f "
      "MiB) (load %s)\n",
      double(savedPeak) / mib, double(plainPeak) / mib, double(savedPeak) / double(plainPeak), activation / mib,
      bench::loadAverage().c_str());
}

void blockBackward() {
  using namespace flux2;
  const Flux2TransformerConfig& cfg = Flux2TransformerConfig::klein4B();
  const int64_t H = cfg.numAttentionHeads, D = cfg.attentionHeadDim, d = H * D, mlp = int64_t(cfg.mlpRatio) * d;
  const int64_t imgTokens = 768, txtTokens = 256, L = imgTokens + txtTokens;
  // Per stream: q, k, v and the output projection (4 d x d), the gated MLP (3 d x mlp); attention
  // over all L tokens (scores and values, 2 x 2 L x L x d).
  const double forwardFlops = 8.0 * double(L) * double(d) * double(d) + 6.0 * double(L) * double(d) * double(mlp) +
                              4.0 * double(L) * double(L) * double(d);

  tensor::random::seed(7);
  Flux2TransformerBlock block(d, H, D, cfg.mlpRatio);
  tensor::nn::Parameters p;
  for (auto& [k, v] : block.parameters()) p[k] = tensor::astype(v, tensor::bfloat16);
  block.update(p);
  std::vector<Array> weights;
  for (auto& [k, v] : block.parameters()) weights.push_back(v);
  tensor::eval(weights);

  Flux2RoPE rope(cfg.axesDimsRope, cfg.ropeTheta, 8);
  const RotaryTables tables = rope(generateCombinedPositionIDs(txtTokens, 24, 32));
  tensor::eval(tables.cos, tables.sin);
  const Array img = randomArray({1, imgTokens, d}, 1, tensor::bfloat16),
              txt = randomArray({1, txtTokens, d}, 2, tensor::bfloat16),
              temb = randomArray({1, d}, 3, tensor::bfloat16);
  std::vector<ModulationParams> imgMod, txtMod;
  for (uint64_t i = 0; i < 2; ++i) {
    imgMod.push_back({randomArray({1, d}, 10 + i, tensor::bfloat16),
                      randomArray({1, d}, 12 + i, tensor::bfloat16, 0.1f),
                      randomArray({1, d}, 14 + i, tensor::bfloat16)});
    txtMod.push_back({randomArray({1, d}, 20 + i, tensor::bfloat16),
                      randomArray({1, d}, 22 + i, tensor::bfloat16, 0.1f),
                      randomArray({1, d}, 24 + i, tensor::bfloat16)});
  }
  auto vg = tensor::nn::valueAndGrad([&](tensor::nn::Module& m, const std::vector<Array>& in) {
    auto out = static_cast<Flux2TransformerBlock&>(m)(in[0], in[1], temb, tables, imgMod, txtMod);
    const Array loss = tensor::add(tensor::sum(tensor::astype(out.img, tensor::float32)),
                                   tensor::sum(tensor::astype(out.txt, tensor::float32)));
    return std::vector<Array>{loss};
  });
  auto graph = [&](const std::vector<Array>&) {
    auto [loss, grads] = vg(block, {img, txt});
    std::vector<Array> all{loss[0]};
    for (auto& [k, g] : grads) all.push_back(g);
    return all;
  };
  auto step = [&] { tensor::eval(graph({})); };
  // As the trainer runs it: compiled, so the backward's element-wise chains run fused.
  auto compiledGraph = tensor::compile(graph);
  auto compiledStep = [&] { tensor::eval(compiledGraph({})); };
  bench::GemmYardstick gemm(true, L, mlp, d);
  const size_t base = tensor::memory::activeMemory();
  tensor::memory::resetPeakMemory();
  const auto t = bench::pairedSeconds(
      step, [&] { gemm.run(); }, 2, 3);
  const double peak = double(tensor::memory::peakMemory() - base) / double(1 << 20);
  const double rate = gemm.flops() / t.yardstick;
  bench::report("double-stream block fwd+bwd, bf16, 1024 tokens (GFLOP/s)", 3.0 * forwardFlops / t.ours / 1e9,
                rate / 1e9, "GFLOP/s", 0.5);
  std::printf("  %.3f s against %.3f s at the product rate (%s); peak above the weights %.0f MiB (load %s)\n", t.ours,
              3.0 * forwardFlops / rate, gemm.name().c_str(), peak, bench::loadAverage().c_str());
  const auto tc = bench::pairedSeconds(
      compiledStep, [&] { gemm.run(); }, 2, 3);
  bench::report("the same step compiled (GFLOP/s)", 3.0 * forwardFlops / tc.ours / 1e9,
                gemm.flops() / tc.yardstick / 1e9, "GFLOP/s", 0.5);
  std::printf("  %.3f s (load %s)\n", tc.ours, bench::loadAverage().c_str());

  // The step's products alone, on its shapes and layouts: per stream and projection the forward
  // x·Wᵀ, the input cotangent g·W and the weight cotangent xᵀ·g; the attention's forward kernel
  // and the five float32 products of its backward. Their time is what the step cannot go below,
  // so 3 × forward FLOPs at the yardstick's rate over it is the ceiling of the ratio above.
  const tensor::Dtype bf16 = tensor::bfloat16;
  std::vector<Array> weights2;
  std::vector<std::pair<int64_t, int64_t>> projections(4, {d, d});  // q, k, v, out
  projections.push_back({2 * mlp, d});                              // gate and up
  projections.push_back({d, mlp});                                  // down
  for (auto [out, in] : projections) weights2.push_back(randomArray({out, in}, 40 + uint64_t(out + in), bf16));
  struct Stream {
    std::vector<Array> x, g;
  };
  std::vector<Stream> streams;
  for (int64_t tokens : {imgTokens, txtTokens}) {
    Stream st;
    for (auto [out, in] : projections) {
      st.x.push_back(randomArray({1, tokens, in}, 50 + uint64_t(tokens + in), bf16));
      st.g.push_back(randomArray({1, tokens, out}, 60 + uint64_t(tokens + out), bf16));
    }
    streams.push_back(st);
  }
  const Array q = randomArray({1, H, L, D}, 70, bf16), k = randomArray({1, H, L, D}, 71, bf16),
              v = randomArray({1, H, L, D}, 72, bf16);
  const Array qf = astype(q, tensor::float32), kf = astype(k, tensor::float32), vf = astype(v, tensor::float32);
  const Array sf = randomArray({1, H, L, L}, 73, tensor::float32);
  tensor::eval(qf, kf, vf);
  auto products = [&] {
    std::vector<Array> all;
    for (const Stream& st : streams)
      for (size_t i = 0; i < projections.size(); ++i) {
        all.push_back(tensor::matmul(st.x[i], tensor::transpose(weights2[i])));
        all.push_back(tensor::matmul(st.g[i], weights2[i]));
        all.push_back(tensor::matmul(tensor::swapaxes(st.x[i], -1, -2), st.g[i]));
      }
    all.push_back(tensor::fast::scaledDotProductAttention(q, k, v, 1.0f / std::sqrt(float(D))));
    const Array kT = tensor::swapaxes(kf, -1, -2), sT = tensor::swapaxes(sf, -1, -2);
    for (const Array& p : {tensor::matmul(qf, kT), tensor::matmul(vf, kT), tensor::matmul(sf, kf),
                           tensor::matmul(sT, qf), tensor::matmul(sT, vf)})
      all.push_back(p);
    tensor::eval(all);
  };
  const auto pt = bench::pairedSeconds(
      products, [&] { gemm.run(); }, 3, 2);
  const double ceiling = 3.0 * forwardFlops / (gemm.flops() / pt.yardstick) / pt.ours;
  const double ratio = 3.0 * forwardFlops / rate / t.ours;
  std::printf(
      "  the step's products alone: %.3f s, %.2f of the product rate (the ceiling); the step reaches %.2f of it, "
      "so %.0f%% of its time is outside the products (load %s)\n",
      pt.ours, ceiling, ratio / ceiling, 100.0 * (1.0 - ratio / ceiling), bench::loadAverage().c_str());
}

}  // namespace

const bench::Usage usage{
    .synopsis = "autodiff-bench [chain|lora|checkpoint|block]",
    .description =
        "The fusing compile and the backward pass at training sizes, each against a yardstick timed\n"
        "alternately in the same run: an element-wise chain against a copy, a LoRA stack's gradient\n"
        "step and one FLUX.2 klein block forward and backward against oneDNN's bf16 product rate, and\n"
        "a checkpointed stack against the plain one. A case name runs only that case.\n"};

int main(int argc, char** argv) {
  const auto args = bench::arguments(argc, argv, usage);
  bench::startBenchmark();
  const std::string only = args.empty() ? "" : args[0];
  if (only.empty() || only == "chain") fusedChain();
  if (only.empty() || only == "lora") loraStack();
  if (only.empty() || only == "checkpoint") checkpointedStack();
  if (only.empty() || only == "block") blockBackward();
  return 0;
}
