// The speech synthesiser at the 0.6B model's widths with random weights, 8-bit talker and code
// predictor, bf16 elsewhere:
//  1. one talker step plus one code-predictor frame against the time to read their weights once at
//     the memory bandwidth measured in the same run (a step is a one-row product: memory-bound);
//  2. the codec decoder for 10 s of audio against its convolution FLOPs at oneDNN's bf16 rate;
//  3. the real-time factor of synthesising 30 s of speech, with the peak memory;
//  4. (asked for alone) the demo bundle's speech as `speak` runs it, a fresh process's first request
//     and a second of other lengths, against the time oneDNN's primitives took to build in each.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Common/BenchClock.h"
#include "Common/BenchCommandLine.h"
#include "Common/StepAnatomy.h"
#include "Common/Yardsticks.h"
#include "MLXCommon/ModuleMemory.h"
#include "Qwen3TTS/Qwen3TTSModel.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"
#include "sv-audio/Engine/Qwen3Speaking.h"
#include "tools/Qwen3TTSDemoModel/DemoBundle.h"

namespace qwen3tts {
namespace {

using tensor::Array;

// Random bf16 values for every floating parameter, packed ones left as they are (their values do
// not change the cost of a product).
void randomise(tensor::nn::Module& module, double scale) {
  tensor::nn::Parameters p;
  for (auto& [k, v] : module.parameters()) {
    if (v.dtype() == tensor::uint32) continue;
    p[k] = tensor::astype(tensor::random::uniform(v.shape(), tensor::float32, -scale, scale), tensor::bfloat16);
  }
  module.update(p);
  std::vector<Array> all;
  for (auto& [k, v] : module.parameters()) all.push_back(v);
  tensor::eval(all);
}

double weightBytes(const tensor::nn::Module& m) { return double(mlxcommon::parameterMemoryBytes(m)); }

// Multiply-accumulates of the decoder's convolutions and transposed convolutions for T frames.
double decoderConvFlops(const SpeechTokenizerDecoder& d, int64_t T) {
  double macs = 0;
  auto conv = [&](const tensor::nn::Conv1d& c, int64_t outLength) {
    macs += double(c.weight.size()) * double(outLength);
  };
  auto convT = [&](const tensor::nn::ConvTranspose1d& c, int64_t inLength) {
    macs += double(c.weight.size()) * double(inLength);
  };
  conv(*d.preConv->conv, T);
  convT(*d.preUpsample1->conv, T);
  conv(*d.preConvNeXt1->dwConv->conv, 2 * T);
  convT(*d.preUpsample2->conv, 2 * T);
  conv(*d.preConvNeXt2->dwConv->conv, 4 * T);
  int64_t length = 4 * T;
  conv(*d.inputConv->conv, length);
  for (const auto& block : d.decoderBlocks) {
    convT(*block->upsample->conv, length);
    length *= block->upsample->conv->stride;
    for (const auto& unit : block->residualUnits) {
      conv(*unit->conv1->conv, length);
      conv(*unit->conv2->conv, length);
    }
  }
  conv(*d.finalConv->conv, length);
  return 2 * macs;
}

double peakResidentBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) * 1024;
}

// 4. Two requests on the demo bundle, each one take as `speak` makes it (seed, reference voice,
// voice-cloned synthesis): "Hello there." with woman-1's recording, then a longer text with a
// longer reference (woman-1's and man-1's recordings one after the other). Each request's time is
// the yardstick of the time building oneDNN's primitives took during it.
void primitives() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qwen3-tts-bench-" + std::to_string(::getpid()));
  qwen3tts::demo::writeDemoBundle(dir);
  const auto t0 = std::chrono::steady_clock::now();
  svaudio::Qwen3Speaking speaking(dir);
  std::printf("demo bundle loaded in %.0f ms\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e3);
  // Writing the bundle ran some of the networks: their primitives go, as a fresh engine has none.
  tensor::backend::releasePlans();
  const svaudio::ReferenceVoice woman = speaking.ref("woman-1"), man = speaking.ref("man-1");
  std::vector<float> longer = woman.audio;
  longer.insert(longer.end(), man.audio.begin(), man.audio.end());
  const auto request = [&](const char* name, uint64_t seed, const std::string& text,
                           const std::vector<float>& reference, const std::string& referenceText) {
    const auto before = tensor::backend::primitivesCreated();
    const auto start = std::chrono::steady_clock::now();
    speaking.seed(seed);
    svaudio::SynthesisInput input;
    input.text = text;
    input.referenceAudio = &reference;
    input.referenceText = referenceText;
    input.language = "english";
    const std::vector<float> samples = speaking.synthesize(input);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto after = tensor::backend::primitivesCreated();
    const double building = after.seconds - before.seconds;
    std::printf(
        "%s request (%zu text bytes, %.2f s of reference, %.2f s of speech): %.1f ms, building %lld primitives "
        "(%lld products, %lld convolutions, %lld reorders) %.1f ms: share %.3f (target <= 0.05 after the first)\n",
        name, text.size(), double(reference.size()) / 24000.0, double(samples.size()) / 24000.0, seconds * 1e3,
        (long long)(after.products + after.convolutions + after.reorders - before.products - before.convolutions -
                    before.reorders),
        (long long)(after.products - before.products), (long long)(after.convolutions - before.convolutions),
        (long long)(after.reorders - before.reorders), building * 1e3, building / seconds);
    std::fflush(stdout);
  };
  // The engine's seeds for a first take and its retries: speeches of other lengths.
  request("first", 1234, "Hello there.", woman.audio, woman.text);
  request("second", 1234 + 7919, "A longer sentence, and one more of its kind.", longer, woman.text + " " + man.text);
  request("third", 1234 + 2 * 7919, "Hi.", man.audio, man.text);
  std::printf("peak RSS %.0f MB\n", peakResidentBytes() / 1e6);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qwen3tts

const bench::Usage usage{
    .synopsis = "qwen3-tts-bench [frame|decoder|speech|primitives]",
    .description =
        "The speech synthesiser at the 0.6B widths with random weights (8-bit talker and code\n"
        "predictor): one frame against reading its weights at the measured bandwidth, the codec\n"
        "decoder for 10 s of audio against oneDNN's bf16 rate, and the real-time factor of 30 s of\n"
        "speech with the peak memory. A case name runs only that case. primitives, run only when\n"
        "named: the demo bundle's speech (written to a temporary folder) as speak runs it, three\n"
        "requests of other lengths, each against the time oneDNN's primitives took to build in it.\n"};

int main(int argc, char** argv) {
  using namespace qwen3tts;
  // A case name runs only that case; "primitives" runs only when named, on a fresh process.
  const auto args = bench::arguments(argc, argv, usage);
  const std::string only = args.empty() ? "" : args[0];
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  bench::startBenchmark();
  if (only == "primitives") {
    primitives();
    return 0;
  }
  Qwen3TTSConfig config = Qwen3TTSConfig::config(TTSModelSize::small, 8);
  auto model = std::make_shared<Qwen3TTSModel>(config);
  // Seeded: the same weights in every run, so that runs can be compared frame for frame.
  tensor::random::seed(20261217);
  randomise(*model->talker, 0.02);
  randomise(*model->codePredictor, 0.02);
  randomise(*model->codecDecoder, 0.02);

  // Weights read per frame: every talker layer and the codec head once, every code-predictor layer
  // 15 times (one pass per group), each output head once.
  double talkerBytes = 0;
  for (const auto& l : model->talker->layers) talkerBytes += weightBytes(*l);
  talkerBytes += weightBytes(*model->talker->codecHead);
  double cpLayers = 0;
  for (const auto& l : model->codePredictor->layers) cpLayers += weightBytes(*l);
  double heads = 0;
  for (const auto& h : model->codePredictor->lmHeads) heads += weightBytes(*h);
  const double predictorBytes = 15 * cpLayers + heads;

  // 1. One frame: a talker step over a cache of 200 positions and the 15-group code prediction,
  // then each of the two alone (where the frame's time goes).
  if (wanted("frame")) {
    bench::ReadSweep sweep;
    const int64_t P = 200;
    const Array prompt = tensor::astype(tensor::random::normal({1, P, config.talker.hiddenSize}), tensor::bfloat16);
    std::vector<tensor::nn::KVCache> cache = tensor::nn::layerCaches(model->talker->layers.size(), P + 64);
    const auto prefill = (*model->talker)(prompt, positionArray(0), Array(), cache);
    prefill.hidden.eval();
    model->setupCompilation();
    const Array step = tensor::sliceAxis(prompt, 1, 0, 1);
    const Array frame = tensor::sliceAxis(prompt, 1, 0, 2);
    int64_t position = P;
    const SamplingConfig sampling;
    // The cache grows by one row per frame; keep it near P positions by restarting its length.
    auto talkerStep = [&] {
      if (cache[0].length() >= P + 60) {
        cache = tensor::nn::layerCaches(model->talker->layers.size(), P + 64);
        (*model->talker)(prompt, positionArray(0), Array(), cache).hidden.eval();
        position = P;
      }
      model->executeTalkerStep(step, position++, cache).logits.eval();
    };
    auto predictorFrame = [&] { model->executeCompiledCodePredictorFrame(frame, sampling).eval(); };
    const auto t = bench::pairedSeconds(
        [&] {
          talkerStep();
          predictorFrame();
        },
        [&] { sweep.run(); }, 9);
    const double talkerSeconds = bench::bestSeconds(talkerStep, 9);
    const double predictorSeconds = bench::bestSeconds(predictorFrame, 9);
    const double bytes = talkerBytes + predictorBytes;
    const double bandwidth = sweep.bytes() / t.yardstick;
    const double ideal = bytes / bandwidth;
    std::printf("read bandwidth %.1f GB/s; weights read per frame %.0f MB (talker %.0f, code predictor %.0f)\n",
                bandwidth / 1e9, bytes / 1e6, talkerBytes / 1e6, predictorBytes / 1e6);
    std::printf("talker step %.2f ms (its bytes at the read rate %.2f ms), code-predictor frame %.2f ms (%.2f ms)\n",
                talkerSeconds * 1e3, talkerBytes / bandwidth * 1e3, predictorSeconds * 1e3,
                predictorBytes / bandwidth * 1e3);
    bench::report("talker step + code-predictor frame (8-bit, 0.6B), frames/s", 1.0 / t.ours, 1.0 / ideal, "1/s", 0.6);
    bench::printStepAnatomy("talker step", bench::recordSteps(talkerStep), talkerBytes, bandwidth);
    bench::printStepAnatomy("code-predictor frame", bench::recordSteps(predictorFrame), predictorBytes, bandwidth);
  }

  // 2. The codec decoder for 10 s of audio (125 frames), 25-frame chunks with 10 frames of context.
  if (wanted("decoder")) {
    const int64_t T = 125;
    const Array codes = tensor::random::randint(0, 2048, {1, 16, T});
    codes.eval();
    model->codecDecoder->setupCompilation();
    // FLOPs decoded: every chunk runs its context frames again.
    double flops = 0;
    for (int64_t start = 0; start < T; start += 25)
      flops +=
          decoderConvFlops(*model->codecDecoder, std::min<int64_t>(T, start + 25) - std::max<int64_t>(0, start - 10));
    const int64_t M = 2048, N = 2048, K = 2048;
    auto a = bench::randomBf16(size_t(M * K), 1), b = bench::randomBf16(size_t(K * N), 2);
    std::vector<uint16_t> c(size_t(M * N));
    bench::DirectMatmul gemm(dnnl::memory::data_type::bf16, M, N, K, true, a.data(), b.data(), c.data());
    const auto t =
        bench::pairedSeconds([&] { model->codecDecoder->chunkedDecode(codes, 25, 10).eval(); }, [&] { gemm.run(); }, 3);
    const double rate = 2.0 * double(M * N * K) / t.yardstick;
    std::printf("oneDNN bf16 GEMM %.0f GFLOP/s; decoder convolutions %.1f GFLOP for 10 s\n", rate / 1e9, flops / 1e9);
    bench::report("codec decoder, 10 s of audio (bf16), GFLOP/s", flops / t.ours / 1e9, rate / 1e9, "GFLOP/s", 0.5);
  }

  // 3. 30 s of speech as equal work at every level: the prompt, then 375 frames whatever their
  // tokens (the end of speech never chosen), each a talker step and the code predictor's frame,
  // greedy; then the codec decode. The frames' codes are hashed: the same weights and thread count
  // must give the same speech every run.
  if (wanted("speech")) {
    std::vector<int64_t> text{151644, 77091, 198};
    for (int i = 0; i < 80; ++i) text.push_back(1000 + i);
    text.insert(text.end(), {151645, 198, 151644, 77091, 198});
    model->warmUp();
    const PrefillEmbeddings prefill =
        model->buildPrefillEmbeddings(text, model->buildCodecPrefix(2050, std::nullopt), std::nullopt);
    tensor::eval(prefill.prefillEmbeds, prefill.trailingTextHidden, prefill.ttsPadEmbed);
    const int64_t frames = 375, P = prefill.prefillEmbeds.shape(1), T = prefill.trailingTextHidden.shape(1);
    const SamplingConfig greedy = SamplingConfig::greedy(), cpSampling = codePredictorSampling(greedy);
    // Every control token, the end of speech among them, is kept from being chosen.
    const TokenRange control{2048, 3072};
    tensor::random::seed(1);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<tensor::nn::KVCache> cache = tensor::nn::layerCaches(model->talker->layers.size(), P + frames);
    const auto first = (*model->talker)(prefill.prefillEmbeds, positionArray(0), Array(), cache);
    first.logits.eval();
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<int32_t> generated;
    uint64_t hash = 1469598103934665603ull;
    auto keep = [&](int32_t token, const std::vector<int32_t>& codes) {
      generated.push_back(token);
      for (int32_t c : codes) hash = (hash ^ uint32_t(c)) * 1099511628211ull;
    };
    std::vector<std::vector<int32_t>> books(16);
    auto frame = [&](const Array& logits, const Array& hidden) {
      const int32_t token = Sampler::sampleToken(logits, greedy, generated, control);
      std::vector<int32_t> codes = model->predictCodebooksForTimestep(hidden, token, cpSampling);
      codes.insert(codes.begin(), token);
      for (size_t i = 0; i < codes.size(); ++i) books[i].push_back(codes[i]);
      keep(token, codes);
      return codes;
    };
    std::vector<int32_t> codes =
        frame(tensor::sliceAxis(first.logits, 1, P - 1, P), tensor::sliceAxis(first.hidden, 1, P - 1, P));
    const auto step = [&, s = int64_t(1)]() mutable {
      const Array textHidden = s - 1 < T ? tensor::sliceAxis(prefill.trailingTextHidden, 1, s - 1, s) : prefill.ttsPadEmbed;
      const Array codec = model->talker->embedCodec(Array::fromVector<int32_t>({codes[0]}, {1, 1})) +
                          model->codePredictor->batchEmbedAllGroups(std::vector<int32_t>(codes.begin() + 1, codes.end()));
      const auto out = model->executeTalkerStep(tensor::astype(textHidden + codec, prefill.prefillEmbeds.dtype()), P + s - 1, cache);
      codes = frame(out.logits, out.hidden);
      ++s;
    };
    const auto anatomy = bench::recordSteps(step, int(frames) - 2);
    const auto t2 = std::chrono::steady_clock::now();
    std::vector<Array> rows;
    for (const auto& book : books) rows.push_back(Array::fromVector(book, {1, int64_t(book.size())}));
    const Array audio = model->codecDecoder->chunkedDecode(tensor::stack(rows, 1), 25, 10);
    audio.eval();
    const auto t3 = std::chrono::steady_clock::now();
    const double prompt = std::chrono::duration<double>(t1 - t0).count();
    const double generate = std::chrono::duration<double>(t2 - t1).count();
    const double decode = std::chrono::duration<double>(t3 - t2).count();
    const double seconds = double(audio.shape(1)) / 24000.0;
    std::printf(
        "30 s synthesis: prompt %.0f ms, %zu frames in %.2f s (%.1f ms a frame), decode %.2f s, RTF %.2f (target <= "
        "0.6), frames' hash %016llx, peak RSS %.2f GB, array peak %.2f GB (load %s)\n",
        prompt * 1e3, generated.size(), generate, generate / double(generated.size()) * 1000, decode,
        (prompt + generate + decode) / seconds, (unsigned long long)hash, peakResidentBytes() / 1e9,
        double(tensor::memory::peakMemory()) / 1e9, bench::loadAverage().c_str());
    bench::ReadSweep sweep;
    const double bandwidth = sweep.bytes() / bench::bestSeconds([&] { sweep.run(); }, 3);
    bench::printStepAnatomy("a frame (talker step and code-predictor frame)", anatomy, talkerBytes + predictorBytes,
                            bandwidth);
  }
  return 0;
}
