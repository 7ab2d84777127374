// Times one LoRA training step (rank 16: forward, backward through the checkpointed blocks,
// clipping and the AdamW update) of the FLUX.2 klein 4B transformer at its released widths, with
// random bf16 weights, on a 512×512 latent (1024 image tokens) and a 512-token caption. The
// yardstick is three times the forward's matrix-product FLOPs at oneDNN's bf16 rate measured in
// the same run (the backward pass costs about twice the forward): ratio = yardstick time / step
// time. Also prints the process's peak resident memory.
//
//   flux2-training-bench [double-blocks single-blocks]   (default 5 20, the whole model)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/BenchClock.h"
#include "Flux2Core/Configuration/Flux2TransformerConfig.h"
#include "Flux2Core/Pipeline/LatentUtils.h"
#include "Flux2Core/Training/Loop/SimpleLoRATrainer.h"
#include "Flux2Core/Training/Model/LoRATargetBlocks.h"
#include "Flux2Core/Training/Optimizer/ResumableAdamW.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Tensor.h"

namespace {

using tensor::Array;

double bf16MatmulRate() {
  tensor::backend::GemmDesc d;
  d.inDtype = tensor::bfloat16;
  d.outDtype = tensor::bfloat16;
  d.M = 1536;
  d.N = 9216;
  d.K = 3072;
  d.transB = true;
  d.lda = d.K;
  d.ldb = d.K;
  d.ldc = d.N;
  std::vector<tensor::bfloat16_t> a(d.M * d.K, 0.01f), b(d.N * d.K, 0.02f), c(d.M * d.N);
  const double t = bench::bestSeconds([&] { tensor::backend::gemm(d, a.data(), b.data(), c.data()); }, 5);
  return 2.0 * double(d.M) * double(d.N) * double(d.K) / t;
}

double linearFlops(const tensor::nn::Linear& l, double tokens) {
  return 2.0 * tokens * double(l.weight.shape(0)) * double(l.weight.shape(1));
}

// Matrix-product FLOPs of one forward pass (projections and attention).
double forwardFlops(const flux2::Flux2Transformer2DModel& t, double img, double txt) {
  const double all = img + txt;
  const double width = double(t.config.numAttentionHeads * t.config.attentionHeadDim);
  double f = linearFlops(*t.xEmbedder, img) + linearFlops(*t.contextEmbedder, txt) + linearFlops(*t.projOut, img);
  for (const auto& b : t.transformerBlocks) {
    for (auto* l :
         {&b->attn->toQ, &b->attn->toK, &b->attn->toV, &b->attn->toOut, &b->ff->activation->proj, &b->ff->linearOut})
      f += linearFlops(**l, img);
    for (auto* l : {&b->attn->addQProj, &b->attn->addKProj, &b->attn->addVProj, &b->attn->toAddOut,
                    &b->ffContext->activation->proj, &b->ffContext->linearOut})
      f += linearFlops(**l, txt);
    f += 4.0 * all * all * width;
  }
  for (const auto& b : t.singleTransformerBlocks)
    f += linearFlops(*b->attn->toQkvMlp, all) + linearFlops(*b->attn->toOut, all) + 4.0 * all * all * width;
  return f;
}

double peakResidentGiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  flux2::Flux2TransformerConfig config = flux2::Flux2TransformerConfig::klein4B();
  if (argc == 3) {
    config.numLayers = std::atoi(argv[1]);
    config.numSingleLayers = std::atoi(argv[2]);
  }
  flux2::Flux2Transformer2DModel transformer(config, flux2::MemoryOptimizationConfig::disabled);
  {
    tensor::nn::Parameters p;
    uint64_t seed = 1;
    for (const auto& [key, value] : transformer.parameters())
      p[key] =
          tensor::astype(tensor::random::normal(value.shape(), tensor::float32, 0.0, 0.02, tensor::random::key(seed++)),
                         tensor::bfloat16);
    transformer.update(p);
    std::vector<Array> all;
    for (const auto& [key, value] : transformer.parameters()) all.push_back(value);
    tensor::eval(all);
  }

  flux2::SimpleLoRAConfig settings("/tmp/flux2-training-bench");
  settings.rank = 16;
  settings.alpha = 16.0f;
  settings.gradientCheckpointing = true;
  flux2::SimpleLoRATrainer trainer(settings, flux2::Flux2Model::klein4BBase);
  transformer.applyLoRA(16, 16.0f, flux2::LoRATargetBlocks::all());
  transformer.freeze();
  transformer.unfreezeLoRAParameters();
  transformer.gradientCheckpointing = true;
  trainer.cachedLossAndGrad = tensor::nn::valueAndGrad([&](tensor::nn::Module& m, const std::vector<Array>& a) {
    return trainer.lossFunction(static_cast<flux2::Flux2Transformer2DModel&>(m), a);
  });
  const int64_t textTokens = 512;
  trainer.positionIdCache["512x512"] = {flux2::LatentUtils::generateTextPositionIDs(textTokens),
                                        flux2::LatentUtils::generateImagePositionIDs(512, 512, 2), std::nullopt};
  flux2::ResumableAdamW optimizer(1e-4f, {0.9f, 0.999f}, 1e-8f, 1e-4f, false);
  const Array latent = tensor::random::normal({32, 64, 64}, tensor::float32, 0.0, 1.0, tensor::random::key(7));
  const Array embedding = tensor::astype(
      tensor::random::normal({textTokens, config.jointAttentionDim}, tensor::float32, 0.0, 1.0, tensor::random::key(8)),
      tensor::bfloat16);
  tensor::eval(latent, embedding);

  int64_t step = 0;
  std::optional<tensor::nn::Parameters> accumulated;
  auto trainStep = [&] {
    trainer.currentStep = ++step;
    trainer.trainStep(latent, embedding, std::nullopt, std::nullopt, 512, 512, transformer, optimizer, accumulated,
                      true);
  };
  const double flops = 3.0 * forwardFlops(transformer, 1024, double(textTokens));
  const double rate = bf16MatmulRate();
  const double stepSeconds = bench::bestSeconds(trainStep, 2);
  const double yardstick = flops / rate;
  std::printf("LoRA training step, rank 16, %lld double + %lld single blocks, 512x512 latent, %lld text tokens\n",
              static_cast<long long>(config.numLayers), static_cast<long long>(config.numSingleLayers),
              static_cast<long long>(textTokens));
  std::printf("  step %.2f s; 3 x forward products %.2f TFLOP at %.0f GFLOP/s bf16 = %.2f s; ratio %.2f\n", stepSeconds,
              flops / 1e12, rate / 1e9, yardstick, yardstick / stepSeconds);
  std::printf("  peak resident memory %.2f GiB\n", peakResidentGiB());
  return 0;
}
