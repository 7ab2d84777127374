/*
 * Turns a prompt into an RGB image: token ids go through the text encoder, the transformer steps
 * seeded noise to latents, and the VAE decodes them. generate() wraps the run so that a failure
 * releases memory before it is rethrown; with a latents file the run is only a decode. Networks
 * load on first use and stay in shared members until released. The array library's buffer-cache
 * limit is shared state that encoding and decoding narrow and later code restores, so the order of
 * the phases matters.
 */
#include "ErnieImage/ErniePipeline.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>

#include "ErnieImage/ErnieError.h"
#include "ErnieImage/ErnieLog.h"
#include "ErnieImage/ErnieWeightFolder.h"
#include "Platform/Serving/MemoryFailure.h"
#include "Platform/System/ProcessInfo.h"
#include "Tensor/IO.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/Transforms.h"

namespace ernie {

namespace fs = std::filesystem;
using tensor::Array;
namespace memory = tensor::memory;

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20); }

}  // namespace

ErniePipeline::ErniePipeline(const std::string& modelsDir, const Options& opts)
    : dir(modelsDir), options(opts), cacheDefault(memory::cacheLimit()) {}

const ErnieDims& ErniePipeline::dims() {
  // A read that throws leaves dims_ empty, so the next call tries again.
  if (!dims_) dims_ = ErnieDims::read(dir);
  return *dims_;
}

std::vector<std::string> ErniePipeline::missing() const {
  std::vector<std::string> out;
  for (const char* folder : {"transformer", "text_encoder", "vae"}) {
    try {
      for (const std::string& shard : ErnieWeightFolder::files((fs::path(dir) / folder).string())) {
        std::error_code ec;
        if (!fs::is_regular_file(shard, ec))
          out.push_back(std::string(folder) + "/" + fs::path(shard).filename().string());
      }
    } catch (const ErnieError& error) {
      // A folder that is there but whose index is refused is not missing: its reason goes to the user.
      if (error.kind() != ErnieError::Kind::missing) throw;
      out.push_back(folder);
    } catch (const std::exception&) {
      // Other failures to list the shards count the whole folder as absent. The ErnieError handler
      // must come first, as that type is a std::exception too.
      out.push_back(folder);
    }
  }
  for (const char* file : {"tokenizer.json", "tokenizer_config.json"}) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(dir) / "tokenizer" / file, ec)) out.push_back(std::string("tokenizer/") + file);
  }
  return out;
}

std::shared_ptr<ErnieTokenizer> ErniePipeline::loadTokenizer() {
  if (!tokenizer) tokenizer = ErnieTokenizer::load((fs::path(dir) / "tokenizer").string());
  return tokenizer;
}

std::shared_ptr<ErnieTextEncoder> ErniePipeline::loadTextEncoder() {
  if (textEncoder) return textEncoder;
  const auto start = Clock::now();
  auto encoder = std::make_shared<ErnieTextEncoder>((fs::path(dir) / "text_encoder").string(), dims().text);
  // Evaluated before the member is set, so a load that throws leaves textEncoder empty and the
  // next call starts afresh.
  tensor::eval(encoder->arrays());
  textEncoder = encoder;
  ernieLog("text encoder loaded in " + std::to_string(msSince(start)) + " ms");
  return textEncoder;
}

std::shared_ptr<ErnieTransformer> ErniePipeline::loadTransformer() {
  if (transformer) return transformer;
  const auto start = Clock::now();
  auto net = std::make_shared<ErnieTransformer>((fs::path(dir) / "transformer").string(), dims().transformer);
  net->materialize();
  transformer = net;
  ernieLog("transformer loaded in " + std::to_string(msSince(start)) + " ms");
  return transformer;
}

std::shared_ptr<ErnieVAE> ErniePipeline::loadVAE() {
  if (vae) return vae;
  auto decoder = std::make_shared<ErnieVAE>((fs::path(dir) / "vae").string(), dims().vae);
  tensor::eval(decoder->arrays());
  vae = decoder;
  return vae;
}

// Spaces t evenly from 1 down to 1/N and bends it by s / (s + 1/t - 1), with s = exp(1.3863),
// about 4. Four steps give t = 1, 0.75, 0.5, 0.25 and sigmas of about 1, 0.923, 0.8, 0.571, then
// the closing 0. Zero or one step gives 1, 0. The closing value lets the loop read sigma[i + 1] at
// its last step.
std::vector<float> ErniePipeline::sigmas(int64_t steps) {
  const int64_t N = std::max<int64_t>(steps, 1);
  const float d =
      steps >= 2 ? static_cast<float>(((1.0 / static_cast<double>(N)) - 1.0) / static_cast<double>(N - 1)) : 0.0f;
  const float s = std::exp(shift);
  std::vector<float> out;
  for (int64_t j = 0; j < N; ++j) {
    const float prod = static_cast<float>(j) * d;
    const float t = prod + 1.0f;
    const float inv = 1.0f / t;
    const float denom = (s + inv) - 1.0f;
    out.push_back(s / denom);
  }
  out.push_back(0.0f);
  return out;
}

Array ErniePipeline::halfSize(const Array& x) {
  const int64_t B = x.shape(0), C = x.shape(1), H = x.shape(2), W = x.shape(3);
  if (H % 2 || W % 2 || H < 8 || W < 8) return x;
  // Splits each side into pairs and averages over both pair axes: [1, 128, 64, 64] becomes [1,
  // 128, 32, 32].
  Array pooled = tensor::mean(tensor::reshape(x, {B, C, H / 2, 2, W / 2, 2}), {3, 5});
  return pooled.dtype() == x.dtype() ? pooled : tensor::astype(pooled, x.dtype());
}

std::optional<platform::RgbImage> ErniePipeline::image(const Array& x) {
  if (x.ndim() != 4 || x.shape(1) != 3 || x.shape(0) < 1) return std::nullopt;
  const int64_t H = x.shape(2), W = x.shape(3);
  if (H < 1 || W < 1) return std::nullopt;
  // Maps -1..1 to 0..1, so 0.2 becomes 0.6 and later byte 153. The clip has to come before the
  // cast: 1.1 would scale to 267.75, beyond what uint8 holds.
  Array y = tensor::clip(tensor::add(tensor::divide(x, Array(2.0f)), Array(0.5f)), Array(0.0f), Array(1.0f));
  y = tensor::transpose(tensor::take(y, 0, 0), {1, 2, 0});
  y = tensor::astype(tensor::round(tensor::multiply(tensor::astype(y, tensor::float32), Array(255.0f))), tensor::uint8);
  // The transpose may be a strided view, while the copy below reads raw memory in row order.
  y = tensor::contiguous(y);
  y.eval();
  platform::RgbImage img(static_cast<int>(W), static_cast<int>(H));
  const uint8_t* data = y.data<uint8_t>();
  std::copy(data, data + img.pixels.size(), img.pixels.begin());
  return img;
}

// Runs one decode under the narrow cache limit, emptying the cache first so that buffers kept by
// other phases do not sit beside the decode's own. The body only has to build the array: the eval
// here does the work inside the limit, the timing and the peak count. If the body throws, the
// limit stays narrowed until giveBackAfterFailure() restores it.
Array ErniePipeline::decodePhase(const std::function<Array()>& body) {
  memory::clearCache();
  memory::setCacheLimit(phaseCacheLimit);
  ernieLog("decode starts: footprint " + mib(platform::processMemory().footprint) + " MB, MLX active " +
           mib(memory::activeMemory()) + " MB, cache " + mib(memory::cacheMemory()) + " MB");
  memory::resetPeakMemory();
  const auto start = Clock::now();
  Array r = body();
  r.eval();
  ernieLog("decode done in " + std::to_string(msSince(start)) + " ms: MLX peak " + mib(memory::peakMemory()) + " MB");
  memory::clearCache();
  memory::setCacheLimit(cacheDefault);
  return r;
}

std::optional<platform::RgbImage> ErniePipeline::decodeImage(const ErnieVAE& decoder, const Array& latent) {
  Array decoded = decodePhase([&] { return decoder.decode(latent, options.vaeTile); });
  return image(decoded);
}

Array ErniePipeline::denoise(const Array& noise, const Array& text, int64_t textTokens, int64_t steps,
                             const ErnieVAE& decoder, Dump* dump, const StepCallback& onStep,
                             const PreviewCallback& onPreview) {
  std::shared_ptr<ErnieTransformer> net = loadTransformer();
  // Blocks compiled under the former stream setting are dropped so they are not reused under the
  // new one.
  if (net->stream != options.stream) {
    net->stream = options.stream;
    net->compiledBlocks.clear();
  }
  ErnieTransformer::Positions pos = ErnieTransformer::positions(noise.shape(2), noise.shape(3), textTokens, net->dims);
  tensor::eval(pos.cos, pos.sin);
  // Lifts the narrow limit set for text encoding, so more buffers can be reused across steps.
  memory::setCacheLimit(cacheDefault);
  const std::vector<float> sigma = sigmas(steps);
  auto shouldStop = [this] { return cancelRequested.consume(); };
  Array x = noise;
  for (int64_t i = 0; i < steps; ++i) {
    if (cancelRequested.consume()) throw ErnieError::cancelled();
    // Taps record arrays on the first step alone, and only when dumping; the reset clears them for
    // the other steps.
    if (i == 0 && dump)
      net->taps.emplace();
    else
      net->taps.reset();
    // A sigma of 0.8 enters the network as timestep 800.
    Array t = tensor::multiply(Array::fromVector(std::vector<float>{sigma[i]}, {1}, tensor::float32),
                               Array::scalar(timestepScale, tensor::float32));
    Array v = (*net)(x, t, text, pos, shouldStop);
    if (net->taps) {
      std::vector<Array> captured;
      for (auto& entry : *net->taps) captured.push_back(entry.second);
      tensor::eval(captured);
      for (auto& entry : *net->taps) (*dump)["tap_" + entry.first] = entry.second;
      net->taps.reset();
    }
    const Array vb = tensor::astype(v, tensor::bfloat16);
    Array x0;
    const bool preview = onPreview && i + 1 < steps;
    // Estimates the finished latents by going the whole way to sigma 0 at once; it needs x from
    // before the update below.
    if (preview) x0 = tensor::subtract(x, tensor::multiply(vb, Array::scalar(sigma[i], tensor::bfloat16)));
    const float delta = sigma[i + 1] - sigma[i];
    // Euler step: delta is negative, about -0.077 for the first of four steps.
    x = tensor::add(x, tensor::multiply(vb, Array::scalar(delta, tensor::bfloat16)));
    if (x.dtype() != tensor::bfloat16) x = tensor::astype(x, tensor::bfloat16);
    // Without an eval per step the lazy graph would grow over the loop, and onStep would report
    // work not yet done.
    x.eval();
    // pred0 pairs with lat1: latents are numbered by finished steps, which is the key replay()
    // looks up.
    if (dump) {
      (*dump)["pred" + std::to_string(i)] = v;
      (*dump)["lat" + std::to_string(i + 1)] = x;
    }
    // The last step is reported by generateImage(), which also previews the full-size picture.
    if (i + 1 < steps && onStep) onStep(i + 1, steps);
    if (preview) {
      if (cancelRequested.consume()) throw ErnieError::cancelled();
      if (auto img = decodeImage(decoder, halfSize(x0))) onPreview(i + 1, *img);
    }
  }
  return x;
}

// Requires options.dumpDir, which both callers check. A failed write is logged and dropped, so it
// does not cost the user the picture.
void ErniePipeline::writeDump(const Dump& dump) const {
  try {
    tensor::io::saveSafetensors((fs::path(*options.dumpDir) / dumpFileName).string(), dump);
  } catch (const std::exception& e) {
    ernieLog(std::string("dump not written: ") + e.what());
  }
}

platform::RgbImage ErniePipeline::replay(int64_t steps, const StepCallback& onStep) {
  tensor::io::SafetensorsFile file = tensor::io::loadSafetensors(*options.latentsFile);
  // A run of 4 steps dumps its final latents as lat4, so replaying them needs the same step count.
  auto it = file.arrays.find("lat" + std::to_string(steps));
  if (it == file.arrays.end()) throw ErnieError::badWeights("dev_latents: no lat" + std::to_string(steps));
  const auto start = Clock::now();
  std::shared_ptr<ErnieVAE> decoder = loadVAE();
  const Array latent = it->second;
  Array decoded = decodePhase([&] { return decoder->decode(latent, options.vaeTile); });
  ernieLog("decode " + std::to_string(msSince(start)) + " ms, peak " + mib(memory::peakMemory()) + " MB");
  if (options.dumpDir) writeDump({{"decoded", tensor::astype(decoded, tensor::float32)}});
  if (onStep) onStep(steps, steps);
  auto img = image(decoded);
  if (!img) throw ErnieError::badWeights("image conversion");
  return *img;
}

platform::RgbImage ErniePipeline::generate(const std::string& prompt, int64_t width, int64_t height, int64_t steps,
                                           std::optional<uint64_t> seed, const StepCallback& onStep,
                                           const PreviewCallback& onPreview) {
  const Loaded before{textEncoder != nullptr, transformer != nullptr, vae != nullptr};
  try {
    return generateImage(prompt, width, height, steps, seed, onStep, onPreview);
  } catch (...) {
    // Unwinding has already destroyed the run's local shared pointers, so a reset in here can free
    // the networks.
    giveBackAfterFailure(before, platform::serving::isMemoryFailure(std::current_exception()));
    throw;
  }
}

void ErniePipeline::giveBackAfterFailure(const Loaded& before, bool memoryFailure) {
  // Nothing here may replace the generation's own failure (no allocation either).
  if (memoryFailure) {
    // Networks loaded before the run stay for the next one.
    if (!before.transformer) transformer.reset();
    if (!before.vae) vae.reset();
  }
  if (!options.keepTextEncoder || (memoryFailure && !before.textEncoder)) textEncoder.reset();
  // A phase that failed leaves the limit it narrowed.
  memory::setCacheLimit(cacheDefault);
  memory::clearCache();
}

platform::RgbImage ErniePipeline::generateImage(const std::string& prompt, int64_t width, int64_t height,
                                                int64_t stepsIn, std::optional<uint64_t> seed,
                                                const StepCallback& onStep, const PreviewCallback& onPreview) {
  // A negative step count is run as no steps at all.
  const int64_t steps = std::max<int64_t>(stepsIn, 0);
  if (options.latentsFile) return replay(steps, onStep);

  std::shared_ptr<ErnieTokenizer> tok = loadTokenizer();
  const std::vector<int32_t> ids = ErnieTextEncoder::tokens(prompt, *tok, dims().text);
  const int64_t n = static_cast<int64_t>(ids.size());

  memory::setCacheLimit(phaseCacheLimit);
  Array text;
  {
    std::shared_ptr<ErnieTextEncoder> encoder = loadTextEncoder();
    text = encoder->encode(ids);
    // Evaluated while the encoder lives; a lazy result could keep its weights in memory past the
    // reset.
    text.eval();
    if (!options.keepTextEncoder) textEncoder.reset();
  }
  // Comes after the scope closes, when the local pointer no longer holds the encoder, so buffers
  // it freed leave the cache.
  memory::clearCache();

  uint64_t s = 0;
  if (seed) {
    s = *seed;
  } else {
    std::random_device rd;
    std::uniform_int_distribution<uint64_t> pick(0, 4294967294ull);
    s = pick(rd);
  }
  // One latent cell per 16 pixels, rounded down and at least 1: 1024 gives 64, 1000 gives 62, 10
  // gives 1.
  const int64_t h = height > 15 ? height / 16 : 1;
  const int64_t w = width > 15 ? width / 16 : 1;
  const int64_t channels = dims().transformer.latentChannels;
  Array noise = tensor::astype(
      tensor::random::normal({1, channels, h, w}, tensor::float32, 0.0, 1.0, tensor::random::key(s)), tensor::bfloat16);
  noise.eval();

  Dump dumpMap;
  Dump* dump = options.dumpDir ? &dumpMap : nullptr;
  if (dump) {
    dumpMap["input_ids"] = Array::fromVector(ids, {n}, tensor::int32);
    dumpMap["text_bth"] = text;
    dumpMap["noise"] = noise;
  }
  std::shared_ptr<ErnieVAE> decoder = loadVAE();
  Array x = denoise(noise, text, n, steps, *decoder, dump, onStep, onPreview);
  // denoise() has released its own pointer by now, so this can free the weights before the decode
  // needs memory.
  if (options.freeTransformerBeforeDecode) {
    transformer.reset();
    memory::clearCache();
  }
  if (onStep) onStep(steps, steps);
  // A NaN or an infinity (from a broken weight, say) would decode to a black or noisy picture that
  // passes for a result.
  if (!tensor::allFinite(x)) throw ErnieError::nonFinite();
  Array decoded = decodePhase([&] { return decoder->decode(x, options.vaeTile); });
  if (dump) {
    dumpMap["decoded"] = tensor::astype(decoded, tensor::float32);
    writeDump(dumpMap);
  }
  auto img = image(decoded);
  if (!img) throw ErnieError::badWeights("image conversion");
  if (onPreview) onPreview(steps, *img);
  return *img;
}

}  // namespace ernie
