/*
 * Turns scalar times, and optionally guidance values, into embedding vectors. Timesteps produces
 * sines and cosines over a geometric range of frequencies, and TimestepEmbedding passes them
 * through two bias-free linear layers with an activation between. Flux2TimestepGuidanceEmbeddings
 * sends both inputs through the same timeProj, which holds no weights, but through separate
 * embedders, and sums the results.
 */
#include "Flux2Core/Transformer/TimestepEmbeddings.h"

#include <cmath>

#include "Tensor/Ops.h"

namespace flux2 {

using tensor::Array;

Timesteps::Timesteps(int64_t numChannels, bool flipSinToCos, float downscaleFreqShift, float scale)
    : numChannels(numChannels), flipSinToCos(flipSinToCos), downscaleFreqShift(downscaleFreqShift), scale(scale) {}

Array Timesteps::operator()(const Array& timesteps) const {
  // Integer division: an odd numChannels of 5 gives half = 2 and so 4 output columns.
  const int64_t half = numChannels / 2;
  const float logMaxPeriod = -std::log(10000.0f);
  Array k = tensor::arange(0.0, static_cast<double>(half), 1.0, tensor::float32);
  // Computes 10000^(-k / (half - downscaleFreqShift)). With half = 4 and no shift the frequencies
  // are 1, 0.1, 0.01 and 0.001. The shift must differ from half, or the divisor is zero.
  Array freqs = tensor::exp(k * (logMaxPeriod / (static_cast<float>(half) - downscaleFreqShift)));
  Array t = tensor::astype(timesteps, tensor::float32);
  t = tensor::reshape(t, {t.size(), 1});  // a 0-d time gives one row
  Array args = t * tensor::expandDims(freqs, 0) * scale;
  Array c = tensor::cos(args);
  Array s = tensor::sin(args);
  // The flag decides which half of the columns holds the cosines, an order the weights of the
  // following linear layer depend on.
  return flipSinToCos ? tensor::concatenate({c, s}, -1) : tensor::concatenate({s, c}, -1);
}

TimestepEmbedding::TimestepEmbedding(int64_t inChannels, int64_t timeEmbedDim, const std::string& activationFn) {
  registerChild("linear1", linear1 = std::make_shared<tensor::nn::Linear>(inChannels, timeEmbedDim, false));
  registerChild("linear2", linear2 = std::make_shared<tensor::nn::Linear>(timeEmbedDim, timeEmbedDim, false));
  if (activationFn == "gelu") {
    activation = [](const Array& x) { return tensor::gelu(x); };
  } else if (activationFn == "relu") {
    activation = [](const Array& x) { return tensor::relu(x); };
  } else {
    activation = [](const Array& x) { return tensor::silu(x); };
  }
}

Array TimestepEmbedding::operator()(const Array& x) const { return (*linear2)(activation((*linear1)(x))); }

Flux2TimestepGuidanceEmbeddings::Flux2TimestepGuidanceEmbeddings(int64_t embeddingDim, int64_t timeEmbedDim,
                                                                 bool useGuidanceEmbeds)
    : useGuidanceEmbeds(useGuidanceEmbeds) {
  registerChild("timeProj", timeProj = std::make_shared<Timesteps>(embeddingDim, true, 0.0f, 1.0f));
  registerChild("timestepEmbedder",
                timestepEmbedder = std::make_shared<TimestepEmbedding>(embeddingDim, timeEmbedDim, "silu"));
  if (useGuidanceEmbeds) guidanceEmbedder = std::make_shared<TimestepEmbedding>(embeddingDim, timeEmbedDim, "silu");
  registerChild("guidanceEmbedder", guidanceEmbedder);
}

Array Flux2TimestepGuidanceEmbeddings::operator()(const Array& timestep, const Array& guidance) const {
  Array emb = (*timestepEmbedder)((*timeProj)(timestep));
  // Guidance given to a model built without guidance embeds is ignored, and null guidance leaves
  // the plain time embedding.
  if (useGuidanceEmbeds && guidanceEmbedder && !guidance.isNull()) {
    emb = emb + (*guidanceEmbedder)((*timeProj)(guidance));
  }
  return emb;
}

PooledTextProjection::PooledTextProjection(int64_t inputDim, int64_t outputDim) {
  registerChild("linear", linear = std::make_shared<tensor::nn::Linear>(inputDim, outputDim, true));
}

}  // namespace flux2
