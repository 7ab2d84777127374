// Parakeet-TDT at the released 0.6B widths with random weights:
//   encoder     the FastConformer encoder on 60 s of audio (6000 mel frames), bf16 products,
//               against the time its matrix-product and convolution FLOPs take at oneDNN's bf16
//               GEMM rate measured in the same run (alternating) on the encoder's own feed-forward
//               shape; ratio = (FLOPs / rate) / measured time, target >= 0.6;
//   transcribe  a whole sv-audio "transcribe" request of a 10-minute spoken recording on a model
//               folder of the real sizes (vocabulary 8192), as the real-time factor (compute time /
//               audio time) with the process's peak resident memory, and where that time went: the
//               encoder, the per-step prediction and joint networks, and the rest (the decoding loop
//               around the steps, the mel front end, the stitching).
//   steps       the token-and-duration decoding of 60 s of random encoder frames through the
//               compiled prediction and joint networks (f32 LSTM, bf16 joint), each step's time
//               against reading the weights it reads once at the bandwidth of a 512 MiB read sweep
//               timed in the same run (a step is a one-row product: bound by that read).
// Usage: parakeet-bench [encoder|transcribe|steps]   (all by default)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "AudioCommon/CoreML/CompiledNetwork.h"
#include "Common/BenchClock.h"
#include "Common/BenchCommandLine.h"
#include "Common/Yardsticks.h"
#include "ParakeetASR/Networks/FastConformerEncoder.h"
#include "ParakeetASR/Networks/JointNetwork.h"
#include "ParakeetASR/Networks/ParakeetNetworks.h"
#include "ParakeetASR/Networks/PredictionNetwork.h"
#include "ParakeetASR/ParakeetBundle.h"
#include "ParakeetASR/TDTGreedyDecoder.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Tensor.h"
#include "sv-audio/Engine/Engine.h"
#include "sv-audio/Engine/Events.h"
#include "sv-audio/Engine/RecogniserHearing.h"

namespace fs = std::filesystem;
using tensor::Array;

namespace {

// All three cases take their encoder sizes from here, so the FLOP count, the module shapes and the
// written model configuration agree.
parakeet::EncoderSizes realEncoder() {
  parakeet::EncoderSizes s;  // the defaults are the released 0.6B widths
  return s;
}

// Random weights in the shapes of a module's parameters (norm scales and variances near 1).
tensor::nn::Parameters randomWeights(const tensor::nn::Module& m, uint64_t seed, tensor::Dtype dtype) {
  // The scope seeds the draws below, which pass no key of their own. A parameter's values thus
  // depend on the seed and on its place in the iteration order.
  tensor::random::KeyScope scope(seed);
  tensor::nn::Parameters out;
  for (const auto& [name, a] : m.parameters()) {
    // Scales and variances are drawn around 1 with a deviation of 0.02, which keeps them well away
    // from zero and from negative values.
    const bool unit = name.find("norm") != std::string::npos || name.find("running_var") != std::string::npos;
    // For a weight laid out [out, in, ...] this is the number of inputs per output: a [1024, 4096]
    // matrix gives 4096 and a deviation of 1/64, so products keep roughly the magnitude of their
    // input. One-dimensional parameters count as 1, which also avoids a deviation of zero.
    const int64_t fanIn = a.ndim() >= 2 ? a.size() / a.shape(0) : 1;
    Array r = tensor::random::normal(a.shape()) * (unit ? 0.02f : 1.0f / std::sqrt(static_cast<float>(fanIn)));
    if (unit) r = r + 1.0f;
    out[name] = tensor::astype(r, dtype);
  }
  return out;
}

// Multiply-adds × 2 of the encoder's products and convolutions on `frames` mel frames.
double encoderFlops(const parakeet::EncoderSizes& s, int64_t frames) {
  // Counts the striding convolutions first, then the projection to the model width, then one
  // layer's cost times the number of layers. Norms, activations and softmax are left out, as the
  // yardstick is a matrix-product rate.
  double flops = 0;
  int64_t t = frames, f = s.melBins;
  const double c = static_cast<double>(s.subsamplingChannels);
  bool first = true;
  // One pass per halving of the time axis: a factor of 8 gives k = 8, 4, 2, so three convolutions.
  for (int64_t k = s.subsamplingFactor; k > 1; k /= 2) {
    // Rounds the half up, as a stride of 2 with padding does: 6000 frames become 3000, 1500 and
    // then 750, and an odd length such as 5 becomes 3.
    t = (t - 1) / 2 + 1;
    f = (f - 1) / 2 + 1;
    const double out = static_cast<double>(t * f);
    // The first stage is a 3×3 convolution from one input channel to c channels. Later ones are a
    // depthwise 3×3 (9 products per output) followed by a pointwise mix of c channels into c.
    flops += first ? 2 * out * c * 9 : 2 * out * c * 9 + 2 * out * c * c;
    first = false;
  }
  // P is the number of relative offsets between T positions, from -(T-1) to T-1: 1499 for 750
  // frames.
  const double T = static_cast<double>(t), d = static_cast<double>(s.dModel), P = 2 * T - 1;
  // At each time step the c channels of the f remaining frequency bins are flattened into one
  // vector and projected to d.
  flops += 2 * T * (c * static_cast<double>(f)) * d;
  // The inner factor of 2 is the multiply-add, the leading one the pair of products in a
  // feed-forward (widening, then narrowing), and the last one the two feed-forwards of a layer.
  const double ff = 2 * (2 * T * d * d * static_cast<double>(s.ffExpansion)) * 2;  // two feed-forwards
  // In order: the query, key, value and output projections; the projection of the P position
  // encodings; the content scores and the weighting of the values, T×T each; and the T×P position
  // scores.
  const double attention = 2 * T * d * d * 4 + 2 * P * d * d + 2 * T * T * d * 2 + 2 * T * P * d;
  // A pointwise product to 2d for the gate, which halves it back to d, then the depthwise
  // convolution along time, then a pointwise product from d to d.
  const double conv = 2 * T * d * 2 * d + 2 * T * d * static_cast<double>(s.convKernel) + 2 * T * d * d;
  return flops + static_cast<double>(s.layers) * (ff + attention + conv);
}

// Time spent inside one network kind's calls, its outputs evaluated.
struct NetworkClock {
  double seconds = 0;
  int64_t calls = 0;
};

// Replaces a registered network kind by one that runs it and adds each call's time to `clock`.
void timeNetworkKind(const char* kind, NetworkClock& clock) {
  // Forwards to the wrapped network and returns its outputs unchanged, so a model built with it
  // decodes as before.
  class Timed : public audio::ml::CompiledNetwork {
   public:
    Timed(std::unique_ptr<audio::ml::CompiledNetwork> inner, NetworkClock& clock)
        : inner_(std::move(inner)), clock_(clock) {}
    std::map<std::string, Array> predict(const std::map<std::string, Array>& in) const override {
      const auto t0 = std::chrono::steady_clock::now();
      auto out = inner_->predict(in);
      // Arrays are lazy: without evaluating the outputs here, their computation would run wherever
      // they are first read and be charged to the code around the network. They are evaluated
      // together so that shared work runs once.
      std::vector<Array> all;
      for (const auto& [name, a] : out) all.push_back(a);
      tensor::eval(all);
      clock_.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ++clock_.calls;
      return out;
    }

   private:
    std::unique_ptr<audio::ml::CompiledNetwork> inner_;
    // Held by reference, so predict can add to it although it is const, and the clock must outlive
    // every network built with it. The additions are not synchronised, so calls on one clock must
    // not overlap.
    NetworkClock& clock_;
  };
  // The original factory is copied out before the new one takes its name. Looking it up inside the
  // lambda instead would find the wrapper itself and recurse. The kind must already be registered,
  // and models must be loaded after this call to be timed.
  audio::ml::NetworkFactory inner = audio::ml::NetworkRegistry::find(kind);
  audio::ml::NetworkRegistry::add(kind, [inner, &clock](const audio::ml::NetworkContext& c) {
    return std::unique_ptr<audio::ml::CompiledNetwork>(new Timed(inner(c), clock));
  });
}

// A high-water mark of the whole process that never falls, so it also covers whatever ran earlier
// in it. Linux reports ru_maxrss in KiB, hence the factor of 1024.
double peakResidentBytes() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) * 1024.0;
}

// Times the encoder and a batch of plain products in turn, turns the batch into a rate, and
// compares the time encoderFlops would take at that rate with the measured one.
void benchEncoder() {
  const parakeet::EncoderSizes s = realEncoder();
  parakeet::FastConformerEncoder encoder(s);
  encoder.load(randomWeights(encoder, 1, tensor::float32), tensor::bfloat16);
  const int64_t frames = 6000;
  const Array mel = tensor::astype(tensor::random::normal({1, s.melBins, frames}), tensor::float16);
  // Evaluated now so that drawing the random input does not fall into the timed runs.
  mel.eval();
  const int64_t T = s.subsampledLength(frames);

  // The yardstick: oneDNN bf16 GEMM on the feed-forward's shape, [T, d] × [d, 4d].
  tensor::backend::GemmDesc g;
  g.inDtype = g.outDtype = tensor::bfloat16;
  g.M = T;
  g.K = s.dModel;
  g.N = s.dModel * s.ffExpansion;
  // b is stored as [N, K], the [out, in] layout of a linear layer's weight, so its rows are K long
  // and ldb is K rather than N.
  g.transB = true;
  g.lda = g.K;
  g.ldb = g.K;
  g.ldc = g.N;
  std::vector<tensor::bfloat16_t> a(static_cast<size_t>(g.M * g.K), 0.01f), b(static_cast<size_t>(g.N * g.K), 0.02f),
      out(static_cast<size_t>(g.M * g.N));
  // With M = 750, K = 1024 and N = 4096 this is about 6.3 GFLOP, so the 20 repetitions make about
  // 126 GFLOP per yardstick run.
  const double gemmFlops = 2.0 * static_cast<double>(g.M * g.N * g.K);
  const int reps = 20;
  // The eval is what makes the encoder run inside the timed call; building the result alone would
  // only record the work.
  const auto pair = bench::pairedSeconds([&] { encoder(mel, frames).encoded.eval(); },
                                         [&] {
                                           for (int i = 0; i < reps; ++i)
                                             tensor::backend::gemm(g, a.data(), b.data(), out.data());
                                         },
                                         3);
  const double rate = gemmFlops * reps / pair.yardstick;
  const double flops = encoderFlops(s, frames);
  std::printf("encoder 24 x 1024 on 60 s (%lld frames): %.3f s, %.1f GFLOP of products\n", static_cast<long long>(T),
              pair.ours, flops / 1e9);
  std::printf("yardstick: oneDNN bf16 GEMM %lldx%lldx%lld at %.1f GFLOP/s\n", static_cast<long long>(g.M),
              static_cast<long long>(g.N), static_cast<long long>(g.K), rate / 1e9);
  // For example, 1000 GFLOP at 500 GFLOP/s should take 2 s; a measured 2.5 s gives a ratio of
  // 0.80.
  const double ratio = flops / rate / pair.ours;
  std::printf("encoder 60 s: measured %.3f s, its products at the GEMM rate %.3f s, ratio %.2f (target >= 0.60)%s\n",
              pair.ours, flops / rate, ratio, ratio >= 0.6 ? "" : "  MISS");
  std::printf("peak resident memory: %.0f MB\n", peakResidentBytes() / 1e6);
}

// Writes the two networks as model folders, loads them through timed factories, decodes the same
// random frames repeatedly, and compares the decode time with the time to read the counted weights
// once per step.
void benchSteps() {
  const fs::path dir = fs::temp_directory_path() / ("parakeet-steps-" + std::to_string(::getpid()));
  // The sizes must agree with each other and with the data below: 8192 is the vocabulary in both
  // structs and in `pieces`, and 1024 is the width of the encoder frames in `encoded`.
  const parakeet::DecoderSizes ds{8192, 640, 2};
  const parakeet::JointSizes js{1024, 640, 640, 8192, 5, "relu"};
  // The temporary modules only supply parameter names and shapes; the values come from
  // randomWeights.
  const tensor::nn::Parameters decoderWeights = randomWeights(parakeet::PredictionNetwork(ds), 3, tensor::float32);
  const tensor::nn::Parameters jointWeights = randomWeights(parakeet::JointNetwork(js), 4, tensor::bfloat16);
  nlohmann::json decoder = ds.toJson(), joint = js.toJson();
  decoder["kind"] = parakeet::kPredictionKind;
  joint["kind"] = parakeet::kJointKind;
  audio::ml::writeModelFolder(dir / "decoder.mlmodelc", decoder, parakeet::predictionDescription(ds), decoderWeights);
  audio::ml::writeModelFolder(dir / "joint.mlmodelc", joint, parakeet::jointDescription(js), jointWeights);
  // Static because the registered factories keep references to the clocks after this function
  // returns.
  static NetworkClock predictionClock, jointClock;
  parakeet::registerParakeetNetworks();
  timeNetworkKind(parakeet::kPredictionKind, predictionClock);
  timeNetworkKind(parakeet::kJointKind, jointClock);
  const auto predictionModel = audio::ml::MLModel::load(dir / "decoder.mlmodelc", {});
  const auto jointModel = audio::ml::MLModel::load(dir / "joint.mlmodelc", {});
  // The prediction network is charged only for its lstm weights, the joint for all of its weights.
  // These sums are the bytes one step is taken to read.
  double predictionBytes = 0, jointBytes = 0;
  for (const auto& [name, a] : decoderWeights)
    if (name.rfind("lstm.", 0) == 0) predictionBytes += static_cast<double>(a.nbytes());
  for (const auto& [name, a] : jointWeights) jointBytes += static_cast<double>(a.nbytes());

  parakeet::ParakeetConfig config = parakeet::configFor(realEncoder(), ds, js, {0, 1, 2, 3, 4});
  std::map<int64_t, std::string> pieces;
  for (int64_t id = 0; id < 8192; ++id) pieces[id] = std::to_string(id);
  const parakeet::ParakeetVocabulary vocabulary(pieces);
  const parakeet::TDTGreedyDecoder tdt(config, predictionModel, jointModel, vocabulary, {});
  const int64_t T = 750;  // 60 s of encoder frames
  auto encoded = audio::ml::MLMultiArray::make({1, T, 1024}, audio::ml::MLMultiArrayDataType::float16);
  {
    const Array frames = tensor::astype(tensor::random::normal({1, T, 1024}, tensor::float32, 0.0, 1.0,
                                                               tensor::random::key(5)),
                                        tensor::float16);
    // A raw copy is valid because both sides have the same shape and the float16 type: 750 × 1024
    // × 2 bytes, about 1.5 MB.
    std::memcpy(encoded->dataPointer(), frames.rawData(), frames.nbytes());
  }
  bench::ReadSweep sweep;
  tdt.decode(*encoded, 50);  // warm-up: primitives, caches
  // Drops the warm-up's calls, so that the division by `runs` below sees only the decodes made by
  // pairedSeconds.
  predictionClock = jointClock = NetworkClock();
  const auto t = bench::pairedSeconds([&] { tdt.decode(*encoded, T); }, [&] { sweep.run(); }, 3, 3);
  // pairedSeconds ran the decode 4 times (one warm-up): the clocks hold all of them.
  const double runs = 4;
  // Every run decodes the same frames, so the average is the step count of one decode: 4000 calls
  // over 4 runs are 1000 steps.
  const double predictionSteps = static_cast<double>(predictionClock.calls) / runs;
  const double jointSteps = static_cast<double>(jointClock.calls) / runs;
  const double bandwidth = sweep.bytes() / t.yardstick;
  // For example, 1000 steps that each read 10 MB at 20 GB/s take at least 0.5 s.
  const double ideal = (predictionSteps * predictionBytes + jointSteps * jointBytes) / bandwidth;
  std::printf("read bandwidth %.1f GB/s; prediction network %.1f MB per step (%.0f steps), joint %.1f MB (%.0f steps)\n",
              bandwidth / 1e9, predictionBytes / 1e6, predictionSteps, jointBytes / 1e6, jointSteps);
  std::printf("prediction network %.3f ms per step (its weights at the read rate %.3f ms), joint %.3f ms (%.3f ms)\n",
              predictionClock.seconds / static_cast<double>(std::max<int64_t>(1, predictionClock.calls)) * 1e3,
              predictionBytes / bandwidth * 1e3,
              jointClock.seconds / static_cast<double>(std::max<int64_t>(1, jointClock.calls)) * 1e3,
              jointBytes / bandwidth * 1e3);
  std::printf("decoding 60 s of frames: %.3f s, its weights read once per step at the read rate %.3f s\n", t.ours, ideal);
  // Both figures are rates over the same number of joint steps, so their quotient is ideal time
  // over measured time.
  bench::report("TDT decoding (joint steps per second)", jointSteps / t.ours, jointSteps / ideal, "1/s", 0.6);
  // The error_code overload keeps a failed clean-up from throwing after the results are printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Builds a full-size bundle and a synthetic recording in a temporary folder, warms the engine,
// then times one request from outside while the wrapped networks record their own shares.
void benchTranscribe() {
  const fs::path dir = fs::temp_directory_path() / ("parakeet-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path model = dir / "parakeet-tdt-0.6b";
  {
    parakeet::ParakeetBundleContents b;
    b.encoder = realEncoder();
    b.decoder = {8192, 640, 2};
    b.joint = {1024, 640, 640, 8192, 5, "relu"};
    b.config = parakeet::configFor(b.encoder, b.decoder, b.joint, {0, 1, 2, 3, 4});
    b.encoderWeights = randomWeights(parakeet::FastConformerEncoder(b.encoder), 2, tensor::bfloat16);
    b.decoderWeights = randomWeights(parakeet::PredictionNetwork(b.decoder), 3, tensor::float32);
    b.jointWeights = randomWeights(parakeet::JointNetwork(b.joint), 4, tensor::bfloat16);
    // Every fourth piece carries the prefix, and the numbers repeat every 97 ids: ids 5 and 102
    // both read "5". Only the ids are unique.
    for (int64_t id = 0; id < 8192; ++id)
      b.vocabulary[id] = (id % 4 == 0 ? "\xE2\x96\x81" : "") + std::to_string(id % 97);
    parakeet::writeParakeetBundle(model, b);
  }
  std::string text;
  // 105 sentences of 13 words are 1365 words, a little over 9 minutes at 150 words a minute before
  // pauses. The text is placed between double quotes in a shell command, so it must stay free of
  // quotes, dollar signs and backticks.
  for (int i = 0; i < 105; ++i)
    text += "Speech recognition turns a recording into text, window by window, on the processor. ";
  const fs::path wav = dir / "speech.wav";
  if (std::system(("espeak-ng -s 150 -w " + wav.string() + " \"" + text + "\" >/dev/null 2>&1").c_str()) != 0) {
    std::printf("transcribe: espeak-ng is not installed\n");
    return;
  }
  svaudio::ModelFamilies families;
  families.parakeet = svaudio::RecogniserHearing::parakeet;
  svaudio::EngineConfig config;
  config.stt = {{"parakeet", model.string()}};
  static NetworkClock encoderClock, predictionClock, jointClock;
  parakeet::registerParakeetNetworks();
  timeNetworkKind(parakeet::kEncoderKind, encoderClock);
  timeNetworkKind(parakeet::kPredictionKind, predictionClock);
  timeNetworkKind(parakeet::kJointKind, jointClock);
  svaudio::Engine engine(config, families);
  // Receives the latest event line that contains "done"; a later match replaces an earlier one, so
  // after the request it holds the transcription's result.
  std::string done;
  svaudio::setEventSink([&](const std::string& line) {
    if (line.find("\"done\"") != std::string::npos) done = line;
  });
  const auto load0 = std::chrono::steady_clock::now();
  // Warming first keeps loading the model out of the real-time factor; its time is printed
  // separately.
  engine.handle(*svaudio::Request::decode(R"({"op":"warm","id":"w"})"));
  const double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - load0).count();
  const auto request =
      svaudio::Request::decode(nlohmann::json({{"op", "transcribe"}, {"id", "t"}, {"in", wav.string()}}).dump());
  // Reset after the warm-up, so that network calls made there do not count towards the request.
  encoderClock = predictionClock = jointClock = NetworkClock();
  const auto t0 = std::chrono::steady_clock::now();
  engine.handle(*request);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The sink refers to the local `done`, so it is removed before that string goes out of scope.
  svaudio::setEventSink({});
  const auto event = nlohmann::json::parse(done);
  // The length comes from the engine's own event, as the spoken recording is only roughly ten
  // minutes long. Ten minutes handled in 30 s would give a factor of 0.05; lower is faster.
  const double audio = event.value("sec", 0.0);
  std::printf(
      "transcribe %.1f s of speech: %.2f s (load and warm-up %.2f s), real-time factor %.4f, peak resident "
      "memory %.0f MB, %zu characters of text\n",
      audio, seconds, load, seconds / audio, peakResidentBytes() / 1e6, event.value("text", "").size());
  const double steps = predictionClock.seconds + jointClock.seconds;
  // Found by subtraction, which holds as long as the timed network calls do not overlap one
  // another.
  const double rest = seconds - encoderClock.seconds - steps;
  std::printf(
      "  encoder %.2f s (%lld calls); prediction network %.2f s (%lld steps, %.3f ms each); joint %.2f s (%lld "
      "steps, %.3f ms each); the rest %.2f s\n",
      encoderClock.seconds, static_cast<long long>(encoderClock.calls), predictionClock.seconds,
      static_cast<long long>(predictionClock.calls), predictionClock.seconds / std::max<int64_t>(1, predictionClock.calls) * 1e3,
      jointClock.seconds, static_cast<long long>(jointClock.calls),
      jointClock.seconds / std::max<int64_t>(1, jointClock.calls) * 1e3, rest);
  // steps + rest is everything but the encoder, so the target is met when the encoder takes more
  // than half of the request: 35 s of 60 s leaves 25 s and passes.
  std::printf("per-step networks and the loop around them %.2f s against the encoder's %.2f s: %s\n", steps + rest,
              encoderClock.seconds, steps + rest < encoderClock.seconds ? "less (target met)" : "more  MISS");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

const bench::Usage usage{
    .synopsis = "parakeet-bench [encoder|transcribe|steps]",
    .description =
        "Parakeet-TDT at the released 0.6B widths with random weights: the encoder on 60 s of audio\n"
        "against its products at oneDNN's bf16 rate, a whole 10-minute transcribe request as the\n"
        "real-time factor with its peak memory, and the decoding steps against reading their\n"
        "weights at the measured bandwidth. A case name runs only that case (all by default).\n"};

int main(int argc, char** argv) {
  const auto args = bench::arguments(argc, argv, usage);
  const std::string what = args.empty() ? "all" : args[0];
  bench::startBenchmark();
  // All cases share one process, so in a full run the peak memory printed by the transcribe case
  // includes what the encoder case reached before it. Run that case alone for its own peak.
  if (what == "all" || what == "encoder") benchEncoder();
  if (what == "all" || what == "transcribe") benchTranscribe();
  if (what == "all" || what == "steps") benchSteps();
  return 0;
}
