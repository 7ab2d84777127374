// Convolutions on oneDNN (forward and deconvolution primitives, channels-last), with a direct loop
// for the few parameter sets oneDNN cannot express (negative effective padding, input dilation
// without flipping); at the AVX2 level the 1-d and 2-d ones ConvRows.h takes run there instead. Primitives are cached per parameter set; the weight is reordered into the
// primitive's preferred layout on every call, because its contents may change between calls.
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "Tensor/Backend/ConvRows.h"
#include "Tensor/Backend/Dnnl.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend::SV_LEVEL {

namespace {

using dnnl::memory;

// Fills defaults so every per-axis vector has spatialDims entries.
ConvDesc normalized(const ConvDesc& in) {
  ConvDesc d = in;
  const size_t n = static_cast<size_t>(d.spatialDims);
  auto fill = [n](std::vector<int64_t>& v, int64_t value) {
    if (v.empty()) v.assign(n, value);
    if (v.size() != n) throw std::invalid_argument("conv: per-axis parameters must have one entry per spatial axis");
  };
  if (d.spatialDims < 1 || d.spatialDims > 3) throw std::invalid_argument("conv: 1 to 3 spatial axes");
  if (d.inSize.size() != n || d.kernel.size() != n) throw std::invalid_argument("conv: input and kernel sizes");
  fill(d.stride, 1);
  fill(d.padLo, 0);
  fill(d.padHi, 0);
  fill(d.dilation, 1);
  fill(d.inputDilation, 1);
  if (d.groups < 1 || d.Cin % d.groups != 0 || d.Cout % d.groups != 0)
    throw std::invalid_argument("conv: channels must divide into the groups");
  return d;
}

std::vector<int64_t> outputSize(const ConvDesc& d, const std::vector<int64_t>& outputPadding) {
  std::vector<int64_t> out(static_cast<size_t>(d.spatialDims));
  for (size_t a = 0; a < out.size(); ++a) {
    const int64_t span = d.dilation[a] * (d.kernel[a] - 1) + 1;
    const int64_t extra = outputPadding.size() > a ? outputPadding[a] : 0;
    if (d.transposed) {
      out[a] = (d.inSize[a] - 1) * d.stride[a] - d.padLo[a] - d.padHi[a] + span + extra;
    } else {
      const int64_t ext = (d.inSize[a] - 1) * d.inputDilation[a] + 1 + d.padLo[a] + d.padHi[a];
      out[a] = ext < span ? 0 : (ext - span) / d.stride[a] + 1;
    }
    out[a] = std::max<int64_t>(out[a], 0);
  }
  return out;
}

// Direct loop in float32: the reference semantics of both forms.
void convDirect(const ConvDesc& d, const void* input, const void* weight, void* output) {
  int64_t in[3] = {1, 1, 1}, ker[3] = {1, 1, 1}, out[3] = {1, 1, 1}, st[3] = {1, 1, 1}, pl[3] = {0, 0, 0},
          dl[3] = {1, 1, 1}, id[3] = {1, 1, 1};
  for (int a = 0; a < d.spatialDims; ++a) {
    in[a] = d.inSize[a];
    ker[a] = d.kernel[a];
    out[a] = d.outSize[a];
    st[a] = d.stride[a];
    pl[a] = d.padLo[a];
    dl[a] = d.dilation[a];
    id[a] = d.inputDilation[a];
  }
  const int64_t cinG = d.Cin / d.groups, coutG = d.Cout / d.groups;
  const int64_t kernVol = ker[0] * ker[1] * ker[2];
  const int64_t outVol = out[0] * out[1] * out[2];
  parallelFor(d.N * outVol, 16, [&](int64_t p0, int64_t p1) {
    std::vector<float> acc(static_cast<size_t>(d.Cout));
    for (int64_t p = p0; p < p1; ++p) {
      const int64_t n = p / outVol;
      int64_t o[3] = {(p % outVol) / (out[1] * out[2]), (p % (out[1] * out[2])) / out[2], p % out[2]};
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (int64_t k0 = 0; k0 < ker[0]; ++k0)
        for (int64_t k1 = 0; k1 < ker[1]; ++k1)
          for (int64_t k2 = 0; k2 < ker[2]; ++k2) {
            const int64_t k[3] = {k0, k1, k2};
            int64_t i[3];
            bool inside = true;
            for (int a = 0; a < 3 && inside; ++a) {
              if (d.transposed) {
                const int64_t t = o[a] + pl[a] - k[a] * dl[a];
                inside = t >= 0 && t % st[a] == 0 && t / st[a] < in[a];
                i[a] = t / st[a];
              } else {
                const int64_t t = o[a] * st[a] + k[a] * dl[a] - pl[a];
                inside = t >= 0 && t % id[a] == 0 && t / id[a] < in[a];
                i[a] = t / id[a];
              }
            }
            if (!inside) continue;
            int64_t kk[3] = {k0, k1, k2};
            if (d.flip && !d.transposed)
              for (int a = 0; a < 3; ++a) kk[a] = ker[a] - 1 - k[a];
            const int64_t kIndex = (kk[0] * ker[1] + kk[1]) * ker[2] + kk[2];
            const int64_t inBase = (((n * in[0] + i[0]) * in[1] + i[1]) * in[2] + i[2]) * d.Cin;
            for (int64_t co = 0; co < d.Cout; ++co) {
              const int64_t g = co / coutG;
              const int64_t wBase = (co * kernVol + kIndex) * cinG;
              float s = 0.0f;
              for (int64_t ci = 0; ci < cinG; ++ci)
                s += detail::toFloat(d.dtype, input, inBase + g * cinG + ci) *
                     detail::toFloat(d.dtype, weight, wBase + ci);
              acc[static_cast<size_t>(co)] += s;
            }
          }
      for (int64_t co = 0; co < d.Cout; ++co)
        detail::fromFloat(d.dtype, output, p * d.Cout + co, acc[static_cast<size_t>(co)]);
    }
  });
}

struct ConvPlan {
  dnnl::primitive prim;
  memory::desc src, userWeights, weights, dst, scratchpad;
  bool reorderWeights = false;
  // A deconvolution whose output runs past the last input's reach (output padding beyond the
  // padding) is computed at its natural size; the rest of the output is zeros.
  std::vector<int64_t> naturalSize;
  dnnl::reorder reorder;
};

memory::format_tag channelsLast(int dims) {
  return dims == 1 ? memory::format_tag::nwc : dims == 2 ? memory::format_tag::nhwc : memory::format_tag::ndhwc;
}

// Our weight [Cout, kernel..., Cin/groups] as oneDNN's logical ([g,] oc, ic, kernel...) with strides.
memory::desc userWeightDesc(const ConvDesc& d, memory::data_type t) {
  const int64_t cinG = d.Cin / d.groups, coutG = d.Cout / d.groups;
  int64_t kernVol = 1;
  for (auto k : d.kernel) kernVol *= k;
  memory::dims dims, strides;
  if (d.groups > 1) {
    dims.push_back(d.groups);
    strides.push_back(coutG * kernVol * cinG);
  }
  dims.push_back(coutG);
  strides.push_back(kernVol * cinG);
  dims.push_back(cinG);
  strides.push_back(1);
  int64_t inner = cinG;
  std::vector<int64_t> ks(static_cast<size_t>(d.spatialDims));
  for (int a = d.spatialDims - 1; a >= 0; --a) {
    ks[static_cast<size_t>(a)] = inner;
    inner *= d.kernel[static_cast<size_t>(a)];
  }
  for (int a = 0; a < d.spatialDims; ++a) {
    dims.push_back(d.kernel[static_cast<size_t>(a)]);
    strides.push_back(ks[static_cast<size_t>(a)]);
  }
  return memory::desc(dims, t, strides);
}

// Builds a primitive for d, or returns null when the direct loop must be used.
std::shared_ptr<ConvPlan> makePlan(const ConvDesc& d) {
  detail::requireRoomForPrimitive();
  const auto t = detail::dnnlType(d.dtype);
  const size_t n = static_cast<size_t>(d.spatialDims);
  bool allInputDilationOne = true;
  for (auto v : d.inputDilation) allInputDilationOne = allInputDilationOne && v == 1;
  bool useDeconv = d.transposed;
  memory::dims strides(n), dil(n), padL(n), padR(n);
  for (size_t a = 0; a < n; ++a) {
    const int64_t span = d.dilation[a] * (d.kernel[a] - 1) + 1;
    dil[a] = d.dilation[a] - 1;
    if (d.transposed) {
      strides[a] = d.stride[a];
      padL[a] = d.padLo[a];
      padR[a] = (d.inSize[a] - 1) * d.stride[a] + span - d.padLo[a] - d.outSize[a];
    } else if (allInputDilationOne && !d.flip) {
      strides[a] = d.stride[a];
      padL[a] = d.padLo[a];
      padR[a] = (d.outSize[a] - 1) * d.stride[a] + span - d.inSize[a] - d.padLo[a];
    } else if (d.flip && d.stride[a] == 1) {
      // Input dilation with a flipped kernel is a deconvolution with the dilation as its stride.
      useDeconv = true;
      strides[a] = d.inputDilation[a];
      padL[a] = span - 1 - d.padLo[a];
      padR[a] = (d.inSize[a] - 1) * d.inputDilation[a] + span - padL[a] - d.outSize[a];
    } else {
      return nullptr;
    }
    if (padL[a] < 0) return nullptr;
  }
  if (!allInputDilationOne && !d.flip) return nullptr;
  auto plan = std::make_shared<ConvPlan>();
  memory::dims srcDims{d.N, d.Cin}, dstDims{d.N, d.Cout};
  bool extended = false;
  for (size_t a = 0; a < n; ++a) {
    int64_t outA = d.outSize[a];
    if (useDeconv && padR[a] < 0) {
      outA += padR[a];
      padR[a] = 0;
      extended = true;
    }
    if (outA <= 0) return nullptr;
    srcDims.push_back(d.inSize[a]);
    dstDims.push_back(outA);
    plan->naturalSize.push_back(outA);
  }
  if (!extended) plan->naturalSize.clear();
  plan->src = memory::desc(srcDims, t, channelsLast(d.spatialDims));
  plan->dst = memory::desc(dstDims, t, channelsLast(d.spatialDims));
  plan->userWeights = userWeightDesc(d, t);
  memory::desc anyWeights(plan->userWeights.dims(), t, memory::format_tag::any);
  auto& eng = detail::cpuEngine();
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  try {
    if (useDeconv) {
      dnnl::deconvolution_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                                             plan->src, anyWeights, plan->dst, strides, dil, padL, padR);
      dnnl::deconvolution_forward::primitive_desc pd(desc, attr, eng);
      plan->weights = pd.weights_desc();
      plan->scratchpad = pd.scratchpad_desc();
      plan->prim = dnnl::deconvolution_forward(pd);
    } else {
      dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                           plan->src, anyWeights, plan->dst, strides, dil, padL, padR);
      dnnl::convolution_forward::primitive_desc pd(desc, attr, eng);
      plan->weights = pd.weights_desc();
      plan->scratchpad = pd.scratchpad_desc();
      plan->prim = dnnl::convolution_forward(pd);
    }
  } catch (const dnnl::error& e) {
    detail::rethrowOutOfMemory(e);
    return nullptr;
  }
  plan->reorderWeights = plan->weights != plan->userWeights;
  if (plan->reorderWeights)
    plan->reorder = dnnl::reorder(dnnl::reorder::primitive_desc(eng, plan->userWeights, eng, plan->weights));
  return plan;
}

// With OpenMP's thread count on the calling thread: a primitive created for the whole machine must
// not run inside one of our regions, where each thread runs its own products.
std::vector<int64_t> planKey(const ConvDesc& d) {
  std::vector<int64_t> k{static_cast<int64_t>(d.dtype), d.spatialDims, d.N, d.Cin, d.Cout, d.groups, d.transposed,
                         d.flip, omp_get_max_threads()};
  for (const auto* v : {&d.inSize, &d.kernel, &d.outSize, &d.stride, &d.padLo, &d.padHi, &d.dilation, &d.inputDilation})
    k.insert(k.end(), v->begin(), v->end());
  return k;
}

std::mutex gConvMutex;
// Built at first use: a namespace-scope cache would be constructed at start-up by this level's code.
std::map<std::vector<int64_t>, std::shared_ptr<ConvPlan>>& convCache() {
  static std::map<std::vector<int64_t>, std::shared_ptr<ConvPlan>> cache;
  return cache;
}

std::shared_ptr<ConvPlan> planFor(const ConvDesc& d) {
  auto key = planKey(d);
  {
    std::lock_guard<std::mutex> lock(gConvMutex);
    auto it = convCache().find(key);
    if (it != convCache().end()) return it->second;
  }
  auto plan = makePlan(d);
  std::lock_guard<std::mutex> lock(gConvMutex);
  convCache().emplace(std::move(key), plan);
  return plan;
}

int64_t product(const std::vector<int64_t>& v) {
  int64_t p = 1;
  for (auto x : v) p *= x;
  return p;
}

}  // namespace

void releaseConvPlans() {
  std::lock_guard<std::mutex> lock(gConvMutex);
  convCache().clear();
}

std::vector<int64_t> convOutputSize(const ConvDesc& d, const std::vector<int64_t>& outputPadding) {
  return outputSize(normalized(d), outputPadding);
}

void conv(const ConvDesc& desc, const void* input, const void* weight, void* output) {
  ConvDesc d = normalized(desc);
  if (d.outSize.empty()) d.outSize = outputSize(d, {});
  if (d.outSize.size() != static_cast<size_t>(d.spatialDims)) throw std::invalid_argument("conv: output size");
  const int64_t outCount = d.N * product(d.outSize) * d.Cout;
  if (outCount == 0) return;
  if (d.Cin == 0 || product(d.inSize) == 0 || product(d.kernel) == 0) {
    std::memset(output, 0, static_cast<size_t>(outCount) * detail::elementSize(d.dtype));
    return;
  }
  if (detail::convRows(d, input, weight, output)) return;
  if (d.dtype == Dtype::Float16 || (d.dtype == Dtype::BFloat16 && !detail::bf16Convolutions())) {
    // No float16 convolution units on most CPUs, nor bf16 ones below AVX-512: widen, convolve in
    // float32, narrow, each pass on every thread.
    const int64_t inCount = d.N * product(d.inSize) * d.Cin, wCount = d.Cout * product(d.kernel) * (d.Cin / d.groups);
    std::unique_ptr<float[]> in(new float[static_cast<size_t>(inCount)]), w(new float[static_cast<size_t>(wCount)]),
        out(new float[static_cast<size_t>(outCount)]);
    const size_t es = detail::elementSize(d.dtype);
    constexpr int64_t kGrain = 16384;
    auto widen = [&](const void* from, int64_t n, float* to) {
      parallelFor(n, kGrain, [&](int64_t a, int64_t b) {
        detail::toFloats(d.dtype, static_cast<const char*>(from) + static_cast<size_t>(a) * es, b - a, to + a);
      });
    };
    widen(input, inCount, in.get());
    widen(weight, wCount, w.get());
    ConvDesc f = d;
    f.dtype = Dtype::Float32;
    SV_LEVEL::conv(f, in.get(), w.get(), out.get());
    parallelFor(outCount, kGrain, [&](int64_t a, int64_t b) {
      detail::fromFloats(d.dtype, out.get() + a, b - a, static_cast<char*>(output) + static_cast<size_t>(a) * es);
    });
    return;
  }
  auto plan = planFor(d);
  if (!plan) {
    convDirect(d, input, weight, output);
    return;
  }
  auto& eng = detail::cpuEngine();
  auto& stream = detail::threadStream();
  memory src(plan->src, eng, const_cast<void*>(input));
  std::vector<unsigned char> natural;
  if (!plan->naturalSize.empty())
    natural.resize(static_cast<size_t>(d.N * product(plan->naturalSize) * d.Cout) * detail::elementSize(d.dtype));
  memory dst(plan->dst, eng, natural.empty() ? output : natural.data());
  memory userW(plan->userWeights, eng, const_cast<void*>(weight));
  memory w = userW;
  releaseSpinningWorkers();
  if (plan->reorderWeights) {
    w = memory(plan->weights, eng);
    plan->reorder.execute(stream, userW, w);
  }
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, dst}};
  if (plan->scratchpad.get_size() > 0)
    args.emplace(DNNL_ARG_SCRATCHPAD,
                 memory(plan->scratchpad, eng, detail::threadScratch(plan->scratchpad.get_size())));
  plan->prim.execute(stream, args);
  stream.wait();
  if (!natural.empty()) {
    // Place the natural-size result at the start of each axis of the zero-filled output.
    const size_t es = detail::elementSize(d.dtype);
    std::memset(output, 0, static_cast<size_t>(outCount) * es);
    int64_t t[3] = {1, 1, 1}, o[3] = {1, 1, 1};
    for (int a = 0; a < d.spatialDims; ++a) {
      t[3 - d.spatialDims + a] = plan->naturalSize[static_cast<size_t>(a)];
      o[3 - d.spatialDims + a] = d.outSize[static_cast<size_t>(a)];
    }
    const size_t rowBytes = static_cast<size_t>(t[2] * d.Cout) * es;
    for (int64_t nb = 0; nb < d.N; ++nb)
      for (int64_t i0 = 0; i0 < t[0]; ++i0)
        for (int64_t i1 = 0; i1 < t[1]; ++i1)
          std::memcpy(static_cast<unsigned char*>(output) +
                          static_cast<size_t>(((nb * o[0] + i0) * o[1] + i1) * o[2] * d.Cout) * es,
                      natural.data() + static_cast<size_t>(((nb * t[0] + i0) * t[1] + i1) * t[2] * d.Cout) * es,
                      rowBytes);
  }
}

}  // namespace tensor::backend::SV_LEVEL
