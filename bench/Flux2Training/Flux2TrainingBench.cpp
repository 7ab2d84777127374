// Times one LoRA training step (rank 16: forward, backward through the checkpointed blocks,
// clipping and the AdamW update) of the FLUX.2 klein 4B transformer at its released widths, with
// random bf16 weights, on a 512×512 latent (1024 image tokens) and a 512-token caption. The
// yardstick is three times the forward's matrix-product FLOPs (the backward pass costs about
// twice the forward) at oneDNN's bf16 product rate, timed alternately with the steps on a shape of
// the model's projections: ratio = yardstick time / step time (target >= 0.4). Also prints the
// array library's peak and the process's peak resident memory.
//
//   flux2-training-bench [double-blocks single-blocks]   (default 5 20, the whole model)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/BenchCommandLine.h"
#include "Common/Yardsticks.h"
#include "Flux2Core/Configuration/Flux2TransformerConfig.h"
#include "Flux2Core/Pipeline/LatentUtils.h"
#include "Flux2Core/Training/Loop/SimpleLoRATrainer.h"
#include "Flux2Core/Training/Model/LoRATargetBlocks.h"
#include "Flux2Core/Training/Optimizer/ResumableAdamW.h"
#include "Tensor/Tensor.h"

namespace {

using tensor::Array;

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

const bench::Usage usage{
    .synopsis = "flux2-training-bench [DOUBLE_BLOCKS SINGLE_BLOCKS]",
    .description =
        "One LoRA training step (rank 16, checkpointed blocks, AdamW) of the FLUX.2 klein 4B\n"
        "transformer at its released widths (5 and 20 blocks unless given), random bf16 weights, on a\n"
        "512x512 latent and a 512-token caption, against three times the forward's products at\n"
        "oneDNN's bf16 rate timed alternately; with the peak memory.\n"};

int main(int argc, char** argv) {
  const auto args = bench::arguments(argc, argv, usage);
  bench::startBenchmark();
  flux2::Flux2TransformerConfig config = flux2::Flux2TransformerConfig::klein4B();
  if (args.size() == 2) {
    config.numLayers = std::atoi(args[0].c_str());
    config.numSingleLayers = std::atoi(args[1].c_str());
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
  // The machine is shared: the yardstick runs between the steps, so both see the same load.
  bench::GemmYardstick yardstick(true, 1536, 9216, 3072);
  tensor::memory::resetPeakMemory();
  const bench::Pair p = bench::pairedSeconds(
      trainStep, [&] { yardstick.run(); }, 2, 3);
  const double rate = yardstick.flops() / p.yardstick;
  const double ideal = flops / rate;
  const double ratio = ideal / p.ours;
  std::printf("LoRA training step, rank 16, %lld double + %lld single blocks, 512x512 latent, %lld text tokens\n",
              static_cast<long long>(config.numLayers), static_cast<long long>(config.numSingleLayers),
              static_cast<long long>(textTokens));
  std::printf("  yardstick: %s, timed alternately with the steps\n", yardstick.name().c_str());
  std::printf(
      "  step %.2f s; 3 x forward products %.2f TFLOP at %.0f GFLOP/s bf16 = %.2f s; ratio %.2f (target >= 0.40)%s\n",
      p.ours, flops / 1e12, rate / 1e9, ideal, ratio, ratio >= 0.4 ? "" : "  MISS");
  std::printf("  peak array memory %.2f GiB (during the steps), peak resident %.2f GiB; load %s\n",
              double(tensor::memory::peakMemory()) / double(1ull << 30), peakResidentGiB(),
              bench::loadAverage().c_str());
  return 0;
}
