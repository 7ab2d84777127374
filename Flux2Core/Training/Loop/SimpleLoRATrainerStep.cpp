// One optimisation step of the trainer: timesteps, noising, the flow-matching losses, the
// preservation gradients, accumulation, clipping and the optimizer update.
#include <chrono>
#include <cstdio>

#include "Flux2Core/Training/Loop/LoRAGradients.h"
#include "Flux2Core/Training/Loop/SimpleLoRATrainer.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Tensor/Memory.h"
#include "Tensor/NN/Gradients.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

namespace flux2 {

namespace {

using tensor::Array;
using Clock = std::chrono::steady_clock;

// Milliseconds as a double, read from the steady clock, so a change to the system time cannot
// distort a measured span.
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The format must consume exactly one double. Output beyond 63 characters is cut off by snprintf
// rather than overrunning the buffer.
std::string fmt(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Adds a leading axis only when the array has exactly its unbatched rank, so a {c, h, w} latent
// becomes {1, c, h, w} and a batched one passes through.
Array withBatchAxis(const Array& a, int plainAxes) { return a.ndim() == plainAxes ? tensor::expandDims(a, 0) : a; }

// A count of zero means that no control tokens were appended, so the whole prediction is kept.
Array firstTokens(const Array& prediction, int64_t n) {
  return n > 0 ? tensor::sliceAxis(prediction, 1, 0, n) : prediction;
}

}  // namespace

// Draws one integer timestep per sample. The cubed modes skew the draw: u = 0.5 gives 125 for
// content, near the clean image, and 875 for style, near pure noise.
Array SimpleLoRATrainer::sampleTimesteps(int64_t batchSize, const Array& key) const {
  const tensor::Shape shape{batchSize};
  if (config.timestepSampling == SimpleLoRAConfig::TimestepSamplingMode::uniform)
    return tensor::random::randint(0, 1000, shape, tensor::int32, key);
  // Two separate keys keep the balanced mode's coin flip independent of u. A null key leaves both
  // null, and they are passed on that way.
  Array k1, k2;
  if (!key.isNull()) {
    const Array keys = tensor::random::split(key, 2);
    k1 = tensor::take(keys, 0, 0);
    k2 = tensor::take(keys, 1, 0);
  }
  const Array u = tensor::random::uniform(shape, tensor::float32, 0.0, 1.0, k1);
  const Array cubed = u * u * u;
  // The clip matters at the top end: u = 0 makes 1 - cubed equal 1, which scales to 1000 and is
  // brought back to 999.
  auto toSteps = [](const Array& x) {
    return tensor::astype(tensor::clip(x * 1000.0f, Array(0.0f), Array(999.0f)), tensor::int32);
  };
  switch (config.timestepSampling) {
    case SimpleLoRAConfig::TimestepSamplingMode::content:
      return toSteps(cubed);
    case SimpleLoRAConfig::TimestepSamplingMode::style:
      return toSteps(1.0f - cubed);
    default: {
      // A second draw per sample picks the style or the content skew, so one batch can mix both.
      const Array u2 = tensor::random::uniform(shape, tensor::float32, 0.0, 1.0, k2);
      return tensor::where(u2 > Array(0.5f), toSteps(1.0f - cubed), toSteps(cubed));
    }
  }
}

// Turns each p by p patch into one token, in row order. With p = 2, {1, 32, 64, 64} becomes {1,
// 1024, 128}. Height and width must be multiples of p, or the reshape sizes no longer match.
Array SimpleLoRATrainer::packLatentsForTransformer(const Array& latents, int64_t p) {
  const int64_t b = latents.shape(0), c = latents.shape(1), h = latents.shape(2), w = latents.shape(3);
  Array x = tensor::reshape(latents, {b, c, h / p, p, w / p, p});
  x = tensor::transpose(x, {0, 2, 4, 1, 3, 5});
  return tensor::reshape(x, {b, (h / p) * (w / p), c * p * p});
}

// Reads its inputs by position, in the order trainStep builds them: hidden, text, sigma, image
// ids, text ids, target, guidance, token count. Changing that order means changing both loss
// functions too.
std::vector<Array> SimpleLoRATrainer::lossFunction(Flux2Transformer2DModel& model,
                                                   const std::vector<Array>& arrays) const {
  const Array guidance = modelType == Flux2Model::dev ? arrays[6] : Array();
  Array prediction = model(arrays[0], arrays[1], arrays[2], guidance, arrays[3], arrays[4]);
  // Control tokens sit after the noisy ones and have no target, so they are cut from the
  // prediction before the difference is taken.
  prediction = firstTokens(prediction, arrays[7].item<int32_t>());
  const Array diff = tensor::astype(prediction, tensor::float32) - arrays[5];
  const Array squared = diff * diff;
  if (config.lossWeighting == SimpleLoRAConfig::LossWeightingMode::none) return {tensor::mean(squared)};
  // The weighted mean of the per-sample mean squared errors, weights exp(−2 ((t − 500) / 1000)²).
  const Array t = arrays[2] * 1000.0f;
  // The weight is 1 at t = 500 and falls to exp(-0.5), about 0.61, at t = 0.
  const Array centred = (t - 500.0f) / 1000.0f;
  const Array weights = tensor::exp(centred * centred * -2.0f);
  const Array perSample = tensor::sum(squared, {1, 2});
  const float elements = float(squared.shape(1) * squared.shape(2));
  // Dividing by the sum of the weights keeps the loss on the scale of a plain mean. Errors of 2 at
  // t = 500 and 4 at t = 0 give (2 + 0.61 * 4) / 1.61, about 2.75.
  return {tensor::sum(weights * perSample) / (tensor::sum(weights) * elements)};
}

// Uses the same input layout as lossFunction, but slot 5 holds the prediction made with the LoRA
// scales at zero. The mean is never weighted by timestep.
std::vector<Array> SimpleLoRATrainer::dopLossFunction(Flux2Transformer2DModel& model,
                                                      const std::vector<Array>& arrays) const {
  const Array guidance = modelType == Flux2Model::dev ? arrays[6] : Array();
  Array prediction = model(arrays[0], arrays[1], arrays[2], guidance, arrays[3], arrays[4]);
  prediction = firstTokens(prediction, arrays[7].item<int32_t>());
  const Array diff = tensor::astype(prediction, tensor::float32) - arrays[5];
  return {tensor::mean(diff * diff)};
}

// The caller keeps accumulatedGrads between calls and decides through shouldUpdate when the sum is
// applied. Position ids for this resolution must already be cached. The compiled branch returns
// early, before the preservation, accumulation and optimizer code below.
SimpleLoRATrainer::StepResult SimpleLoRATrainer::trainStep(
    const Array& latent, const Array& embedding, const std::optional<Array>& preservationEmbedding,
    const std::optional<Array>& controlLatent, int64_t width, int64_t height, Flux2Transformer2DModel& transformer,
    ResumableOptimizer& optimizer, std::optional<tensor::nn::Parameters>& accumulatedGrads, bool shouldUpdate) {
  const std::string resolution = std::to_string(width) + "x" + std::to_string(height);
  auto ids = positionIdCache.find(resolution);
  if (ids == positionIdCache.end()) throw SimpleLoRATrainerError::noPositionIds(resolution);
  // One of the two step functions is enough, and the compiled one takes precedence when both are
  // set.
  if (!compiledTrainingStep && !cachedLossAndGrad) throw SimpleLoRATrainerError::notInitialized();
  const int64_t step = currentStep;
  const bool timing = step <= 5;
  // True for steps below 6, then for 51, 101, 151 and so on.
  const bool gradDebug = step < 6 || step % 50 == 1;
  const tensor::Dtype compute = transformer.xEmbedder->weight.dtype();

  // Noising and the target are computed in float32. Only the finished model input is cast to the
  // transformer's own weight type.
  const Array x0 = tensor::astype(withBatchAxis(latent, 3), tensor::float32);
  const Array text = tensor::astype(withBatchAxis(embedding, 2), compute);
  const int64_t batch = x0.shape(0);
  const Array sigma = tensor::astype(sampleTimesteps(batch, stepKey(step, drawTimesteps)), tensor::float32) / 1000.0f;
  const Array noise = tensor::random::normal(x0.shape(), tensor::float32, 0.0, 1.0, stepKey(step, drawNoise));
  const Array s4 = tensor::reshape(sigma, {batch, 1, 1, 1});
  // Sigma is t / 1000, so t = 250 mixes 0.75 of the image with 0.25 of the noise. The reshape to
  // {batch, 1, 1, 1} applies each sample's sigma to its whole latent.
  const Array noisy = (1.0f - s4) * x0 + s4 * noise;
  Array hidden = packLatentsForTransformer(noisy, 2);
  const int64_t tokens = hidden.shape(1);
  // The target is the derivative of the noisy latent with respect to sigma, which is the same at
  // every timestep.
  const Array target = packLatentsForTransformer(noise - x0, 2);
  Array imgIds = tensor::astype(ids->second.imgIds, tensor::int32);
  int64_t n = 0;
  if (controlLatent) {
    const float r =
        tensor::random::uniform({1}, tensor::float32, 0.0, 1.0, stepKey(step, drawControlDropout)).item<float>();
    // A dropout of 0.1 leaves the control image out of about one step in ten. In those steps n
    // stays 0 and the model sees only the noisy tokens.
    if (r >= config.controlDropout) {
      const Array control =
          packLatentsForTransformer(tensor::astype(withBatchAxis(*controlLatent, 3), tensor::float32), 2);
      // Control tokens are appended without noise along the token axis. Their position ids must
      // follow in the same order, and those join on axis 0 because they carry no batch axis.
      hidden = tensor::concatenate({hidden, control}, 1);
      if (ids->second.refImgIds)
        imgIds = tensor::concatenate({imgIds, tensor::astype(*ids->second.refImgIds, tensor::int32)}, 0);
      // Taken before the concatenation, so it counts only the noisy tokens, the ones that the
      // target covers.
      n = tokens;
    }
  }
  hidden = tensor::astype(hidden, compute);
  // For models other than dev the scalar only fills slot 6, so that the count stays at index 7.
  // The loss functions pass an empty array instead.
  const Array guidance = modelType == Flux2Model::dev ? tensor::full({batch}, 1.0, tensor::float32)
                                                      : tensor::Array::scalar(0.0, tensor::float32);
  const Array txtIds = tensor::astype(ids->second.txtIds, tensor::int32);
  const Array count = tensor::Array::scalar(double(n), tensor::int32);
  std::vector<Array> inputs = {hidden, text, sigma, imgIds, txtIds, target, guidance, count};

  if (compiledTrainingStep) {
    const auto start = Clock::now();
    const float loss = compiledTrainingStep(inputs)[0].item<float>();
    const double stepMs = msSince(start);
    const auto evalStart = Clock::now();
    tensor::nn::evalTree(transformer.trainableParameters());
    tensor::memory::clearCache();
    if (timing)
      Flux2Debug::info("[Timing] Step " + std::to_string(step) + " (compiled): step=" + fmt("%.1f", stepMs) +
                       "ms, eval+clear=" + fmt("%.1f", msSince(evalStart)) + "ms");
    if (gradDebug)
      Flux2Debug::info("[Grad Debug] Step " + std::to_string(step) + ": grad_norm not available in compiled mode");
    return {loss, std::nullopt};
  }

  auto start = Clock::now();
  auto [outputs, grads] = cachedLossAndGrad(transformer, inputs);
  const double fwdBwdMs = msSince(start);
  start = Clock::now();
  tensor::nn::Parameters stepGrads = LoRAGradients::filterLoRAGradients(grads);
  // Drops the unfiltered gradients before evaluation, so this map no longer holds on to them.
  grads.clear();
  const double filterMs = msSince(start);
  start = Clock::now();
  tensor::nn::evalTree(stepGrads, {outputs[0]});
  const float mainLoss = outputs[0].item<float>();
  const double evalMs = msSince(start);
  start = Clock::now();
  tensor::memory::clearCache();
  const double clearMs = msSince(start);
  if (timing)
    Flux2Debug::info("[Timing] Step " + std::to_string(step) + ": fwd+bwd=" + fmt("%.2f", fwdBwdMs) +
                     "ms, filter=" + fmt("%.2f", filterMs) + "ms, eval=" + fmt("%.2f", evalMs) +
                     "ms, clear=" + fmt("%.2f", clearMs) + "ms");

  std::optional<float> dopLoss;
  double dopBaseMs = 0, dopFwdMs = 0, dopCombMs = 0;
  // The interval must not be zero, since it is a divisor. A value of 3 runs this on steps
  // divisible by 3, given a preservation embedding and its gradient function.
  if (step % config.dopEveryNSteps == 0 && preservationEmbedding && cachedDOPLossAndGrad) {
    start = Clock::now();
    const Array preservation = tensor::astype(withBatchAxis(*preservationEmbedding, 2), compute);
    // With the LoRA scales at zero the transformer gives the base model's answer for the same
    // noisy input, which becomes the preservation target.
    transformer.setAllLoRAScales(0.0f);
    Array prior;
    try {
      prior =
          transformer(hidden, preservation, sigma, modelType == Flux2Model::dev ? guidance : Array(), imgIds, txtIds);
      prior = tensor::stopGradient(tensor::astype(n >= 1 ? firstTokens(prior, n) : prior, tensor::float32));
      // Evaluated while the scales are still zero. They are restored on both the normal and the
      // exception path, or later passes would run without the LoRA.
      tensor::eval(prior);
    } catch (...) {
      transformer.restoreLoRAScales();
      throw;
    }
    transformer.restoreLoRAScales();
    dopBaseMs = msSince(start);
    start = Clock::now();
    std::vector<Array> dopInputs = inputs;
    // Only the text and the target change, so both losses see the same noise, sigma and control
    // tokens.
    dopInputs[1] = preservation;
    dopInputs[5] = prior;
    auto [dopOutputs, dopGrads] = cachedDOPLossAndGrad(transformer, dopInputs);
    tensor::nn::Parameters dopLoRA = LoRAGradients::filterLoRAGradients(dopGrads);
    tensor::nn::evalTree(dopLoRA, {dopOutputs[0]});
    dopLoss = dopOutputs[0].item<float>();
    tensor::memory::clearCache();
    dopFwdMs = msSince(start);
    start = Clock::now();
    stepGrads = LoRAGradients::combineGradients(stepGrads, dopLoRA, config.dopMultiplier);
    dopCombMs = msSince(start);
  }

  const auto clipStart = Clock::now();
  // Holds a plain sum over the calls. The first call after a reset moves its gradients in, so
  // stepGrads must not be used afterwards.
  accumulatedGrads =
      accumulatedGrads ? LoRAGradients::addGradients(*accumulatedGrads, stepGrads) : std::move(stepGrads);
  double clipMs = 0, optMs = 0, updateEvalMs = 0, updateClearMs = 0;
  if (shouldUpdate) {
    if (gradDebug)
      Flux2Debug::info("[Grad Debug] Step " + std::to_string(step) +
                       ": grad_norm_before_clip = " + fmt("%.4f", LoRAGradients::computeGradNorm(*accumulatedGrads)));
    // Averages first and clips second, so the limit of 1.0 applies to the average. With four
    // accumulation steps a summed norm of 8 becomes 2 and is then clipped, while the debug line
    // above reports 8.
    tensor::nn::Parameters applied = LoRAGradients::clipGradNorm(
        LoRAGradients::scaleGradients(*accumulatedGrads, 1.0f / float(config.gradientAccumulationSteps)), 1.0f);
    clipMs = msSince(clipStart);
    start = Clock::now();
    optimizer.update(transformer, applied);
    optMs = msSince(start);
    start = Clock::now();
    tensor::nn::evalTree(transformer.trainableParameters());
    updateEvalMs = msSince(start);
    start = Clock::now();
    tensor::memory::clearCache();
    updateClearMs = msSince(start);
    // Starts the next accumulation window empty. Without it, gradients already applied would be
    // counted again.
    accumulatedGrads.reset();
  }
  if (timing) {
    std::string line = "[Timing] Step " + std::to_string(step) + ": clip=" + fmt("%.1f", clipMs) +
                       "ms, opt=" + fmt("%.1f", optMs) + "ms, eval=" + fmt("%.1f", updateEvalMs) +
                       "ms, clear=" + fmt("%.1f", updateClearMs) + "ms";
    if (dopLoss)
      line += ", DOP[base=" + fmt("%.1f", dopBaseMs) + "ms, fwd=" + fmt("%.1f", dopFwdMs) +
              "ms, comb=" + fmt("%.1f", dopCombMs) + "ms]";
    if (!shouldUpdate) line += " (accumulating)";
    Flux2Debug::info(line);
  }
  // The main loss excludes the preservation term, which is returned separately and is empty on
  // steps that skipped it.
  return {mainLoss, dopLoss};
}

}  // namespace flux2
