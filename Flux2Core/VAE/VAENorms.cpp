#include "Flux2Core/VAE/VAENorms.h"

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
  const tensor::Dtype dtype = x.dtype();
  Array g = tensor::reshape(tensor::astype(x, tensor::float32), {s[0], s[1], s[2], numGroups, s[3] / numGroups});
  Array mean = tensor::mean(g, {1, 2, 4}, true);
  Array centred = g - mean;
  Array var = tensor::mean(tensor::square(centred), {1, 2, 4}, true);
  Array normed = tensor::reshape(centred * tensor::rsqrt(var + eps), s);
  return tensor::astype(normed, dtype) * channels(weight) + channels(bias);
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
