// A whole FLUX.2 klein 4B generation at the released widths with random weights: 1024×1024, four
// steps, through Flux2Pipeline as the engine runs it (text encoding, transformer and VAE loads,
// the denoising loop, the small-decoder VAE decode), once with the bf16 transformer and once with
// the qint8 one, each in a process of its own so that its peak resident memory is its own.
// The yardstick is oneDNN's bf16 matrix-product rate measured right before and after each
// generation; the ratios are (FLOPs at that rate) / measured time.
//
//   klein-generation-bench                 writes the weights once into the build tree, runs both
//   klein-generation-bench --case bf16|qint8
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Flux2Core/Configuration/ModelRegistry.h"
#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "FluxTextEncoders/Loading/TextEncoderModelDownloader.h"
#include "Platform/System/ProcessInfo.h"
#include "bench/Flux2Networks/Flux2Bench.h"
#include "tools/KleinDemoModel/KleinDemoModel.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Times the loads and the end of text encoding around the pipeline's own operations.
struct TimedPipeline : flux2::Flux2Pipeline {
  using Flux2Pipeline::Flux2Pipeline;
  Clock::time_point textLoadStart, textLoaded, textUnloadStart, transformerStart, transformerLoaded, vaeStart,
      vaeLoaded;
  void loadTextEncoder() override {
    textLoadStart = Clock::now();
    Flux2Pipeline::loadTextEncoder();
    textLoaded = Clock::now();
  }
  void unloadTextEncoder() override {
    textUnloadStart = Clock::now();
    Flux2Pipeline::unloadTextEncoder();
  }
  void loadTransformer() override {
    transformerStart = Clock::now();
    Flux2Pipeline::loadTransformer();
    transformerLoaded = Clock::now();
  }
  void loadVAE() override {
    vaeStart = Clock::now();
    Flux2Pipeline::loadVAE();
    vaeLoaded = Clock::now();
  }
};

void line(const char* name, double seconds, double flops, double rate, const char* target) {
  if (flops <= 0) {
    std::printf("%-28s %8.2f s\n", name, seconds);
    return;
  }
  std::printf("%-28s %8.2f s   %9.1f GFLOP   ideal %7.2f s   ratio %.2f   %s\n", name, seconds, flops / 1e9,
              flops / rate, flops / rate / seconds, target);
}

int runCase(const fs::path& models, const std::string& which) {
  using namespace flux2;
  const auto quantization = TransformerQuantization::fromRawValue(which);
  if (!quantization) return std::fprintf(stderr, "unknown case %s\n", which.c_str()), 2;
  ModelRegistry::setCustomModelsDirectory(models);
  fluxtext::TextEncoderModelDownloader::setCustomModelsDirectory(models);
  // One bf16 checkpoint on disk serves both cases: qint8 packs it at load (the 8-bit checkpoint
  // would hold the same layers, only stored as int8).
  if (*quantization == TransformerQuantization::qint8) {
    ModelRegistry::setPathOverride(
        (models / "black-forest-labs" / "FLUX.2-klein-4B-klein4b-bf16").string(),
        ModelRegistry::OverridableComponent::transformer(ModelRegistry::TransformerVariant::klein4B_8bit));
  }
  TimedPipeline pipeline(Flux2Model::klein4B, {MistralQuantization::mlx8bit, *quantization}, std::nullopt,
                         ModelRegistry::VAEVariant::smallDecoder);
  std::vector<Clock::time_point> steps;
  Flux2GenerationParameters p;
  p.height = 1024;
  p.width = 1024;
  p.steps = 4;
  p.seed = 1;
  p.onProgress = [&](int64_t, int64_t) { steps.push_back(Clock::now()); };

  const double rateBefore = bench::bf16MatmulRate(3);
  const auto start = Clock::now();
  const platform::RgbImage image = pipeline.generateTextToImage("a lighthouse at dusk, oil painting", p);
  const auto end = Clock::now();
  const double rateAfter = bench::bf16MatmulRate(3);
  const double rate = (rateBefore + rateAfter) / 2;
  const auto memory = platform::processMemory();

  const demo::KleinDemoModelSpec spec = demo::KleinDemoModelSpec::released();
  Flux2TransformerConfig transformer = Flux2TransformerConfig::klein4B();
  const double stepFlops = bench::transformerFlops(transformer, 4096, 512);
  // Qwen3 up to hidden layer 27 over 512 tokens.
  const double T = 512, hd = double(spec.textHidden), q = double(spec.textHeads * spec.textHeadDim),
               kv = double(spec.textKVHeads * spec.textHeadDim), inter = double(spec.textIntermediate);
  const double textFlops = 27 * (2 * T * hd * (q + 2 * kv) + 2 * T * q * hd + 6 * T * hd * inter + 4 * T * T * q);
  const double vaeFlops = bench::decoderFlops(VAEConfig::flux2SmallDecoder(), 128, 128);

  std::printf("== transformer %s, small-decoder VAE, Qwen3 4B 8-bit; %dx%d, 4 steps\n", which.c_str(), image.width,
              image.height);
  std::printf("yardstick: oneDNN bf16 GEMM 4608x9216x3072: %.1f GFLOP/s before, %.1f after (load %s)\n",
              rateBefore / 1e9, rateAfter / 1e9, bench::loadAverage().c_str());
  line("text encoder load", since(pipeline.textLoadStart, pipeline.textLoaded), 0, rate, "");
  line("text encoding", since(pipeline.textLoaded, pipeline.textUnloadStart), textFlops, rate, "(target >= 0.6)");
  line("transformer load", since(pipeline.transformerStart, pipeline.transformerLoaded), 0, rate, "");
  line("VAE load", since(pipeline.vaeStart, pipeline.vaeLoaded), 0, rate, "");
  Clock::time_point previous = pipeline.vaeLoaded;
  for (size_t k = 0; k < steps.size(); ++k) {
    const std::string name = "step " + std::to_string(k + 1);
    line(name.c_str(), since(previous, steps[k]), stepFlops, rate, "(target >= 0.6)");
    previous = steps[k];
  }
  line("VAE decode (and PNG-ready image)", since(previous, end), vaeFlops, rate, "(target >= 0.5)");
  line("total", since(start, end), 0, rate, "");
  std::printf("peak resident memory %.2f GiB (target <= %s GiB)\n\n", double(memory.peak) / double(1ull << 30),
              which == "bf16" ? "14" : "10");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path models = fs::path(BENCH_MODELS_DIR) / "klein4b-released" / "models";
  if (argc == 3 && std::string(argv[1]) == "--case") return runCase(models, argv[2]);

  std::printf("threads %d, oneDNN ISA %s, load %s\n", tensor::backend::threadCount(), tensor::backend::isaName(),
              bench::loadAverage().c_str());
  if (!fs::exists(models / "complete")) {
    std::printf("writing the released-width klein 4B weights (random, about 13 GB) to %s ...\n", models.c_str());
    std::fflush(stdout);
    fs::remove_all(models);
    flux2::demo::KleinDemoModelSpec spec = flux2::demo::KleinDemoModelSpec::released();
    spec.write8bit = false;
    spec.writeStandardVAE = false;
    spec.keepTransformerWeights = false;
    flux2::demo::writeKleinDemoModel(models, spec);
    std::FILE* marker = std::fopen((models / "complete").c_str(), "w");
    if (marker) std::fclose(marker);
  }
  for (const char* which : {"bf16", "qint8"}) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      execl("/proc/self/exe", argv[0], "--case", which, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("case %s failed (status %d)\n", which, status);
  }
  return 0;
}
