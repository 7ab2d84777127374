// A whole FLUX.2 klein 4B generation at the released widths with random weights: 1024×1024, four
// steps, through Flux2Pipeline as the engine runs it (text encoding, transformer and VAE loads,
// the denoising loop, the small-decoder VAE decode), once with the bf16 transformer and once with
// the qint8 one, each in a process of its own so that its peak resident memory is its own.
// The yardstick is oneDNN's bf16 matrix-product rate (its f32 one where it has no bf16 product)
// measured right before and after each generation; the ratios are (FLOPs at that rate) / measured time.
//
// Each phase is its own line: the loads (with the reading of the weight files), the clearing between
// phases, every step, the latents' unpacking, the decode and the conversion to 8-bit pixels.
//
//   klein-generation-bench                 writes the weights once into the build tree, runs both
//   klein-generation-bench --case bf16|qint8 [--steps N]     one case (fewer steps for quick looks;
//                                                           writes the weights first where missing)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/BenchCommandLine.h"
#include "Flux2Core/Configuration/ModelRegistry.h"
#include "Flux2Core/Loading/ModelsDirectory.h"
#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "MLXProfiler/MLXProfiler.h"
#include "Platform/System/ProcessInfo.h"
#include "Tensor/Backend/Kernels.h"
#include "bench/Flux2Networks/Flux2Bench.h"
#include "tools/KleinDemoModel/KleinDemoModel.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A moment of the run with the process's processor time, page faults and oneDNN primitives built
// so far: between two marks, busy threads = processor time / wall time, and the kernel's share
// (page faults, zeroing of fresh pages, mapping) is the system time.
struct Mark {
  Clock::time_point at;
  double user = 0, system = 0;
  long faults = 0;
  double peak = 0;  // GiB resident at most so far
  int64_t primitives = 0;
};

Mark mark() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  const tensor::backend::PrimitiveCounts built = tensor::backend::primitivesCreated();
  return {Clock::now(), seconds(u.ru_utime), seconds(u.ru_stime), u.ru_minflt + u.ru_majflt,
          double(platform::processMemory().peak) / double(1ull << 30), built.products + built.convolutions};
}

// Marks the loads and the end of text encoding around the pipeline's own operations.
struct TimedPipeline : flux2::Flux2Pipeline {
  using Flux2Pipeline::Flux2Pipeline;
  Mark textLoadStart, textLoaded, textUnloadStart, textUnloaded, transformerStart, transformerLoaded, vaeStart,
      vaeLoaded;
  void loadTextEncoder() override {
    textLoadStart = mark();
    Flux2Pipeline::loadTextEncoder();
    textLoaded = mark();
  }
  void unloadTextEncoder() override {
    textUnloadStart = mark();
    Flux2Pipeline::unloadTextEncoder();
    textUnloaded = mark();
  }
  void loadTransformer() override {
    transformerStart = mark();
    Flux2Pipeline::loadTransformer();
    transformerLoaded = mark();
  }
  void loadVAE() override {
    vaeStart = mark();
    Flux2Pipeline::loadVAE();
    vaeLoaded = mark();
  }
};

void line(const char* name, const Mark& a, const Mark& b, double flops, double rate, const char* target) {
  const double seconds = since(a.at, b.at), cpu = b.user + b.system - a.user - a.system;
  std::printf("%-28s %8.2f s", name, seconds);
  if (flops > 0) {
    std::printf("   %7.1f GFLOP   ideal %6.2f s   ratio %.2f %s", flops / 1e9, flops / rate, flops / rate / seconds,
                target);
  }
  if (seconds > 0.05) {
    std::printf("   | %.1f busy threads, kernel %.0f%%, %.2fM page faults, peak %.2f GiB, %lld primitives built",
                cpu / seconds, cpu > 0 ? 100 * (b.system - a.system) / cpu : 0.0, double(b.faults - a.faults) / 1e6,
                b.peak, static_cast<long long>(b.primitives - a.primitives));
  }
  std::printf("\n");
}

// A line for a span the pipeline timed itself.
void spanLine(const char* name, double seconds, double flops, double rate) {
  std::printf("%-28s %8.2f s", name, seconds);
  if (flops > 0)
    std::printf("   %7.1f GFLOP   ideal %6.2f s   ratio %.2f", flops / 1e9, flops / rate, flops / rate / seconds);
  std::printf("\n");
}

// The duration of the pipeline's own named span, 0 when it did not run.
double span(const std::vector<mlxprofiler::TimingEntry>& timings, const std::string& name) {
  for (const auto& t : timings)
    if (t.name == name) return t.duration;
  return 0;
}

int runCase(const fs::path& models, const std::string& which, int64_t stepCount) {
  using namespace flux2;
  const auto quantization = TransformerQuantization::fromRawValue(which);
  if (!quantization) return std::fprintf(stderr, "unknown case %s\n", which.c_str()), 2;
  setModelsDirectory(models);
  // One bf16 checkpoint on disk serves both cases: qint8 packs it at load (the 8-bit checkpoint
  // would hold the same layers, only stored as int8).
  if (*quantization == TransformerQuantization::qint8) {
    ModelRegistry::setPathOverride(
        (models / "black-forest-labs" / "FLUX.2-klein-4B-klein4b-bf16").string(),
        ModelRegistry::OverridableComponent::transformer(ModelRegistry::TransformerVariant::klein4B_8bit));
  }
  TimedPipeline pipeline(Flux2Model::klein4B, {MistralQuantization::mlx8bit, *quantization}, std::nullopt,
                         ModelRegistry::VAEVariant::smallDecoder);
  std::vector<Mark> steps;
  Flux2GenerationParameters p;
  p.height = 1024;
  p.width = 1024;
  p.steps = stepCount;
  p.seed = 1;
  p.onProgress = [&](int64_t, int64_t) { steps.push_back(mark()); };

  // The pipeline's spans split the end of the request (latents, decode, conversion); its report
  // goes to standard output when the profiler is on, so that is held back here.
  auto& profiler = mlxprofiler::MLXProfiler::shared();
  profiler.enable();
  const double rateBefore = bench::bf16MatmulRate(3);
  std::ostringstream report;
  std::streambuf* const out = std::cout.rdbuf(report.rdbuf());
  const Mark start = mark();
  const platform::RgbImage image = pipeline.generateTextToImage("a lighthouse at dusk, oil painting", p);
  const Mark end = mark();
  std::cout.rdbuf(out);
  const auto timings = profiler.getTimings();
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

  std::printf("== transformer %s, small-decoder VAE (%s), Qwen3 4B 8-bit; %dx%d, %lld steps\n", which.c_str(),
              pipeline.vaeHalfPrecision ? "bfloat16" : tensor::backend::bf16ConvolutionProducts() ? "float32, bf16 products" : "float32",
              image.width, image.height,
              static_cast<long long>(stepCount));
  // Where oneDNN has no bf16 product (AVX2), the yardstick is its f32 product of the same shape.
  std::printf("yardstick: oneDNN %s GEMM 4608x9216x3072: %.1f GFLOP/s before, %.1f after (load %s)\n",
              tensor::backend::detail::bf16Products() ? "bf16" : "f32", rateBefore / 1e9, rateAfter / 1e9,
              bench::loadAverage().c_str());
  const double decode = span(timings, "7. VAE Decode"), conversion = span(timings, "8. Post-processing");
  line("text encoder load", pipeline.textLoadStart, pipeline.textLoaded, 0, rate, "");
  line("text encoding", pipeline.textLoaded, pipeline.textUnloadStart, textFlops, rate, "(target >= 0.6)");
  line("text encoder unload", pipeline.textUnloadStart, pipeline.textUnloaded, 0, rate, "");
  line("transformer load", pipeline.transformerStart, pipeline.transformerLoaded, 0, rate, "");
  line("VAE load", pipeline.vaeStart, pipeline.vaeLoaded, 0, rate, "");
  Mark previous = pipeline.vaeLoaded;
  for (size_t k = 0; k < steps.size(); ++k) {
    const std::string name = "step " + std::to_string(k + 1);
    line(name.c_str(), previous, steps[k], stepFlops, rate, "(target >= 0.6)");
    previous = steps[k];
  }
  line("VAE decode and image", previous, end, vaeFlops, rate, "(target >= 0.5)");
  spanLine("  latents to VAE input", since(previous.at, end.at) - decode - conversion, 0, rate);
  spanLine("  VAE decode", decode, vaeFlops, rate);
  spanLine("  image to 8-bit pixels", conversion, 0, rate);
  line("total", start, end, 0, rate, "");
  std::printf("peak resident memory %.2f GiB (target <= %s GiB), %lld oneDNN plans kept at the end\n\n",
              double(memory.peak) / double(1ull << 30), which == "bf16" ? "14" : "10",
              static_cast<long long>(tensor::backend::primitivesCreated().plansKept));
  return 0;
}

// The released-width weights, written once (random, about 13 GB) into the build tree.
void writeModelsOnce(const fs::path& models) {
  if (fs::exists(models / "complete")) return;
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

}  // namespace

const bench::Usage usage{
    .synopsis = "klein-generation-bench [--case bf16|qint8 [--steps N]]",
    .description =
        "A whole FLUX.2 klein 4B generation at the released widths with random weights (written once\n"
        "into the build folder's bench-models/), 1024x1024 and four steps, through the pipeline as the\n"
        "engine runs it, once with the bf16 and once with the qint8 transformer, each in a process of\n"
        "its own, against oneDNN's bf16 product rate measured before and after. --case runs one.\n",
    .threads = false};

int main(int argc, char** argv) {
  const auto args = bench::arguments(argc, argv, usage);
  const fs::path models = fs::path(BENCH_MODELS_DIR) / "klein4b-released" / "models";
  std::printf("threads %d, kernels %s, oneDNN ISA %s, load %s\n", tensor::backend::threadCount(),
              tensor::backend::kernelLevel(), tensor::backend::isaName(), bench::loadAverage().c_str());
  writeModelsOnce(models);
  if (args.size() >= 2 && args[0] == "--case") {
    const int64_t stepCount = args.size() == 4 && args[2] == "--steps" ? std::atoll(args[3].c_str()) : 4;
    if (stepCount < 1) return std::fprintf(stderr, "--steps takes a count of 1 or more\n"), 2;
    return runCase(models, args[1], stepCount);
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
