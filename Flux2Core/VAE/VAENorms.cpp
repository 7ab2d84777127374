#include "Flux2Core/VAE/VAENorms.h"

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace flux2 {

using tensor::Array;

namespace {
Array channels(const Array& a) { return tensor::reshape(a, {1, 1, 1, a.size()}); }
}  // namespace

GroupNorm::GroupNorm(int64_t numGroups, int64_t numChannels, float eps)
    : numGroups(numGroups), numChannels(numChannels), eps(eps) {
  registerParameter("weight", weight = tensor::ones({numChannels}, tensor::float32));
  registerParameter("bias", bias = tensor::zeros({numChannels}, tensor::float32));
}

Array GroupNorm::operator()(const Array& x) const {
  const tensor::Shape& s = x.shape();
  const int64_t B = s[0], positions = s[1] * s[2], perGroup = s[3] / numGroups;
  // Each group's values made one contiguous row, so the fused row norm (float32 statistics,
  // biased variance, result in the input's type) does the work in one pass.
  Array rows = tensor::transpose(tensor::reshape(x, {B, positions, numGroups, perGroup}), {0, 2, 1, 3});
  rows = tensor::reshape(rows, {B, numGroups, positions * perGroup});
  Array normed = tensor::fast::layerNorm(rows, Array(), Array(), eps);
  normed = tensor::transpose(tensor::reshape(normed, {B, numGroups, positions, perGroup}), {0, 2, 1, 3});
  return tensor::reshape(normed, s) * channels(weight) + channels(bias);
}

BatchNorm2d::BatchNorm2d(int64_t numFeatures, float eps, float momentum, bool trackRunningStats)
    : numFeatures(numFeatures), eps(eps), momentum(momentum), trackRunningStats(trackRunningStats) {
  registerParameter("weight", weight = tensor::ones({numFeatures}, tensor::float32));
  registerParameter("bias", bias = tensor::zeros({numFeatures}, tensor::float32));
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
      runningMean = runningMean * (1.0f - momentum) + mean * momentum;
      runningVar = runningVar * (1.0f - momentum) + var * momentum;
    }
  } else {
    mean = tensor::astype(runningMean, tensor::float32);
    var = tensor::astype(runningVar, tensor::float32);
  }
  Array normed = (x32 - channels(mean)) * tensor::rsqrt(channels(var) + eps);
  return tensor::astype(normed, dtype) * channels(weight) + channels(bias);
}

}  // namespace flux2
