/*
 * Normalises channels-last maps in two ways: per group of channels through a fused library call,
 * or per channel with batch or stored statistics. Both start with a weight of one and a bias of
 * zero, registered as parameters. The batch variant changes its stored statistics when it is
 * called in training with tracking on, so such calls depend on their order.
 */
#include "Flux2Core/VAE/VAENorms.h"

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace flux2 {

using tensor::Array;

namespace {
// Shapes a per-channel vector so that it broadcasts over batch, height and width.
Array channels(const Array& a) { return tensor::reshape(a, {1, 1, 1, a.size()}); }
}  // namespace

GroupNorm::GroupNorm(int64_t numGroups, int64_t numChannels, float eps)
    : numGroups(numGroups), numChannels(numChannels), eps(eps) {
  registerParameter("weight", weight = tensor::ones({numChannels}, tensor::float32));
  registerParameter("bias", bias = tensor::zeros({numChannels}, tensor::float32));
}

Array GroupNorm::operator()(const Array& x) const { return normalize(x, false); }

Array GroupNorm::withSiLU(const Array& x) const { return normalize(x, true); }

Array GroupNorm::normalize(const Array& x, bool silu) const {
  // One fused node: float32 statistics (the variance about the mean) read straight from x, then the
  // normalisation, the affine part and the activation in one pass; no float32 copy of the map.
  return tensor::fast::groupNorm(x, static_cast<int>(numGroups), weight, bias, eps, silu);
}

BatchNorm2d::BatchNorm2d(int64_t numFeatures, float eps, float momentum, bool trackRunningStats)
    : numFeatures(numFeatures), eps(eps), momentum(momentum), trackRunningStats(trackRunningStats) {
  registerParameter("weight", weight = tensor::ones({numFeatures}, tensor::float32));
  registerParameter("bias", bias = tensor::zeros({numFeatures}, tensor::float32));
  // Mean 0 and variance 1 leave the input almost unchanged in inference until other statistics are
  // stored.
  runningMean = tensor::zeros({numFeatures}, tensor::float32);
  runningVar = tensor::ones({numFeatures}, tensor::float32);
}

Array BatchNorm2d::operator()(const Array& x, bool training) {
  const tensor::Dtype dtype = x.dtype();
  Array x32 = tensor::astype(x, tensor::float32);
  Array mean, var;
  if (training) {
    mean = tensor::mean(x32, {0, 1, 2});
    var = tensor::var(x32, {0, 1, 2});
    if (trackRunningStats) {
      // A moving average: with momentum 0.1, a stored mean of 0 and a batch mean of 2 give 0.2.
      runningMean = runningMean * (1.0f - momentum) + mean * momentum;
      runningVar = runningVar * (1.0f - momentum) + var * momentum;
    }
  } else {
    mean = tensor::astype(runningMean, tensor::float32);
    var = tensor::astype(runningVar, tensor::float32);
  }
  // Adding eps before the inverse square root keeps a channel with zero variance finite.
  Array normed = (x32 - channels(mean)) * tensor::rsqrt(channels(var) + eps);
  return tensor::astype(normed, dtype) * channels(weight) + channels(bias);
}

}  // namespace flux2
