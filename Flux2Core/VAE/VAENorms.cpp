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
  const int64_t B = s[0], positions = s[1] * s[2], C = s[3], perGroup = C / numGroups;
  const double count = static_cast<double>(positions * perGroup);
  Array x32 = tensor::reshape(tensor::astype(x, tensor::float32), {B, positions, C});
  // Per-channel sums as a product with a row of ones: the channels-last layout stays as it is
  // and the sums accumulate in float32.
  Array ones = tensor::ones({1, 1, positions}, tensor::float32);
  auto groupAverage = [&](const Array& channelSums) {  // [B, 1, C] -> per-channel group value
    Array g = tensor::sum(tensor::reshape(channelSums, {B, numGroups, perGroup}), -1, true) / static_cast<float>(count);
    return tensor::reshape(tensor::broadcastTo(g, {B, numGroups, perGroup}), {B, 1, C});
  };
  Array centred = x32 - groupAverage(tensor::matmul(ones, x32));
  Array var = groupAverage(tensor::matmul(ones, tensor::square(centred)));  // biased, two-pass
  Array scale = tensor::rsqrt(var + eps) * tensor::reshape(weight, {1, 1, C});
  Array out = centred * scale + tensor::reshape(bias, {1, 1, C});
  const tensor::Dtype dtype = tensor::promoteTypes(x.dtype(), tensor::promoteTypes(weight.dtype(), bias.dtype()));
  return tensor::reshape(tensor::astype(out, dtype), s);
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
