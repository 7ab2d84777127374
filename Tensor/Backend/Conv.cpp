// Convolutions on oneDNN (forward and deconvolution primitives, channels-last), with a direct loop
// for the few parameter sets oneDNN cannot express (negative effective padding, input dilation
// without flipping). The 1-d and 2-d ones ConvRows.h takes run there instead on every level but
// the largest at the AVX-512 levels, where oneDNN's 512-bit kernels repay their build. Primitives
// are cached per parameter set, 1-d lengths rounded up to few sizes so that the lengths requests
// bring make few of them; a weight is reordered into a primitive's layout once while its owner
// lives, and at every call when the caller gives no owner (its contents may change between calls).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

// The ops give a transposed convolution as the forward one over the input dilated by the stride
// with the kernel turned around: out[o] = Σ_k in'[o + k·dilation − padLo]·w[K − 1 − k], in'[i·s] =
// in[i]. With k' = K − 1 − k that is out[i·s − (span − 1 − padLo) + k'·dilation] += in[i]·w[k'] (span
// the dilated kernel): the transposed form of stride s and padding span − 1 − padLo, which the
// backend's own kernels and oneDNN's deconvolutions take. d as it is where that padding would be
// negative or the forward stride is not 1.
ConvDesc asTransposed(const ConvDesc& d) {
  if (!d.flip || d.transposed) return d;
  ConvDesc t = d;
  for (size_t a = 0; a < static_cast<size_t>(d.spatialDims); ++a) {
    const int64_t span = d.dilation[a] * (d.kernel[a] - 1) + 1;
    if (d.stride[a] != 1 || span - 1 - d.padLo[a] < 0) return d;
    t.stride[a] = d.inputDilation[a];
    t.padLo[a] = span - 1 - d.padLo[a];
    t.inputDilation[a] = 1;
  }
  t.transposed = true;
  t.flip = false;
  return t;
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
// A float32 convolution whose products may be rounded to bf16 (ConvDesc::bf16Products) reads a
// bf16 copy of its input and a bf16 weight and writes float32.
bool inBf16(const ConvDesc& d) {
  return d.bf16Products && d.dtype == Dtype::Float32 && detail::bf16ConvolutionProducts();
}

std::shared_ptr<ConvPlan> makePlan(const ConvDesc& d) {
  detail::requireRoomForPrimitive();
  const auto started = std::chrono::steady_clock::now();
  const auto t = detail::dnnlType(d.dtype);
  const auto products = inBf16(d) ? memory::data_type::bf16 : t;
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
  plan->src = memory::desc(srcDims, products, channelsLast(d.spatialDims));
  plan->dst = memory::desc(dstDims, t, channelsLast(d.spatialDims));
  plan->userWeights = userWeightDesc(d, t);
  memory::desc anyWeights(plan->userWeights.dims(), products, memory::format_tag::any);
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
  detail::countPrimitive(detail::PrimitiveKind::Convolution, started);
  plan->reorderWeights = plan->weights != plan->userWeights;
  if (plan->reorderWeights) {
    const auto reorderStarted = std::chrono::steady_clock::now();
    plan->reorder = dnnl::reorder(dnnl::reorder::primitive_desc(eng, plan->userWeights, eng, plan->weights));
    detail::countPrimitive(detail::PrimitiveKind::Reorder, reorderStarted);
  }
  return plan;
}

// Keyed with OpenMP's thread count on the calling thread: a primitive created for the whole machine
// must not run inside one of our regions, where each thread runs its own products. The output size
// fixes the right padding (padHi is not read).
std::shared_ptr<const ConvPlan> planFor(const ConvDesc& d) {
  detail::PlanKey k(SV_LEVEL_INDEX, omp_get_max_threads());
  k.add(static_cast<int64_t>(d.dtype)).add(d.spatialDims).add(d.N).add(d.Cin).add(d.Cout).add(d.groups);
  k.add(d.transposed).add(d.flip).add(inBf16(d));
  for (const auto* v : {&d.inSize, &d.kernel, &d.outSize, &d.stride, &d.padLo, &d.dilation, &d.inputDilation})
    for (const int64_t x : *v) k.add(x);
  return detail::cachedPlan<ConvPlan>(detail::PlanKind::Convolution, k, [&] { return makePlan(d); });
}

int64_t product(const std::vector<int64_t>& v) {
  int64_t p = 1;
  for (auto x : v) p *= x;
  return p;
}

// Whether d is one of the convolutions that run on oneDNN although ConvRows takes them: at the
// AVX-512 levels oneDNN's kernels run in 512-bit lanes at about twice ConvRows' rate (the codec's
// decode of 30 s of speech took 3.5-4.4 s there against 9.9-10.7 s held to AVX2), which pays for a
// primitive's build (a few milliseconds there) only on this much work a call; below it no
// primitive is made. bf16 only where oneDNN has bf16 convolutions of its own.
bool onOneDnn(const ConvDesc& d) {
#if defined(__AVX512F__)
  constexpr double kMultiplyAdds = double(int64_t{1} << 30);
  if (d.dtype != Dtype::Float32 && !(d.dtype == Dtype::BFloat16 && detail::bf16Convolutions())) return false;
  const double work = double(d.N) * double(product(d.transposed ? d.inSize : d.outSize)) * double(product(d.kernel)) *
                      double(d.Cin / d.groups) * double(d.Cout);
  return work >= kMultiplyAdds;
#else
  (void)d;
  return false;
#endif
}

// d over an input zero-padded on the right to the length its primitive is made for (its bucket,
// primitiveSize), whose leading outputs are d's (d itself where the length is its bucket's or d is
// not of the forms below). Exact:
// - forward (no flip or input dilation): output o reads input positions o·s + k·dilation − padLo
//   for taps k. d's output size implies the right padding r = (out − 1)·s + span − in − padLo
//   (span the dilated kernel), so its outputs read no position past in + r − 1. The bucket keeps
//   padLo and takes the most outputs that reach no further than bucket + r − 1; its last one
//   reaches at least as far as d's, so every position d's outputs read is d's input, an added zero
//   in [in, bucket) or oneDNN's zero padding past the bucket. Each is d's sum plus zero terms.
// - transposed: output i·s − padLo + k·dilation takes input i times tap k; the added inputs are
//   zeros and add nothing, and with out' = out + (bucket − in)·s the right padding is d's.
ConvDesc bucketed(const ConvDesc& d) {
  ConvDesc b = d;
  if (d.spatialDims != 1 || d.flip || d.inputDilation[0] != 1 || d.padLo[0] < 0) return b;
  const int64_t in = d.inSize[0], bucket = detail::primitiveSize(in);
  if (bucket == in) return b;
  const int64_t s = d.stride[0], span = d.dilation[0] * (d.kernel[0] - 1) + 1;
  b.inSize[0] = bucket;
  if (d.transposed) {
    b.outSize[0] = d.outSize[0] + (bucket - in) * s;
  } else {
    const int64_t r = (d.outSize[0] - 1) * s + span - in - d.padLo[0];
    b.outSize[0] = (bucket + d.padLo[0] + r - span) / s + 1;
  }
  return b;
}

// Copies the leading corner of a channels-last map [N, from..., C] into one of sizes `to` (the
// smaller of the two along every axis); the rest of `to` is left as it is.
void copyCorner(const void* src, const std::vector<int64_t>& from, void* dst, const std::vector<int64_t>& to,
                int64_t N, int64_t C, size_t es) {
  int64_t f[3] = {1, 1, 1}, t[3] = {1, 1, 1};
  const size_t n = from.size();
  for (size_t a = 0; a < n; ++a) {
    f[3 - n + a] = from[a];
    t[3 - n + a] = to[a];
  }
  const int64_t m0 = std::min(f[0], t[0]), m1 = std::min(f[1], t[1]);
  const size_t rowBytes = static_cast<size_t>(std::min(f[2], t[2]) * C) * es;
  for (int64_t nb = 0; nb < N; ++nb)
    for (int64_t i0 = 0; i0 < m0; ++i0)
      for (int64_t i1 = 0; i1 < m1; ++i1)
        std::memcpy(static_cast<unsigned char*>(dst) + static_cast<size_t>(((nb * t[0] + i0) * t[1] + i1) * t[2] * C) * es,
                    static_cast<const unsigned char*>(src) +
                        static_cast<size_t>(((nb * f[0] + i0) * f[1] + i1) * f[2] * C) * es,
                    rowBytes);
}

// A weight in a primitive's layout, kept for the next call with the same weight. While the owner
// the caller gave lives, the weight's contents stay as they are (an evaluated array's buffer is
// never written again), so an entry is used only while that same owner lives: a weight whose
// memory was freed and handed out again, even at the same address, has another owner. At most
// kKeptBytes are kept in all; past that (and without an owner, as for a weight computed by a
// gradient) a weight is reordered at every call.
struct KeptWeight {
  const void* data = nullptr;
  std::weak_ptr<const void> owner;
  memory::desc layout;
  memory reordered;
  size_t bytes = 0;
};
constexpr size_t kKeptBytes = size_t{256} << 20;

struct KeptWeights {
  std::mutex mutex;
  std::vector<KeptWeight> entries;
  size_t bytes = 0;
};
KeptWeights& keptWeights() {
  static KeptWeights kept;
  return kept;
}

bool sameOwner(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// The weight reordered into plan's layout: the kept copy, or one reordered now (and kept when it may be).
memory reorderedWeight(const ConvPlan& plan, const void* weight, const std::shared_ptr<const void>& owner) {
  auto& eng = detail::cpuEngine();
  KeptWeights& kept = keptWeights();
  if (owner) {
    std::lock_guard<std::mutex> lock(kept.mutex);
    auto& e = kept.entries;
    for (size_t i = 0; i < e.size();) {
      if (e[i].owner.expired()) {
        kept.bytes -= e[i].bytes;
        e[i] = std::move(e.back());
        e.pop_back();
        continue;
      }
      if (e[i].data == weight && e[i].layout == plan.weights && sameOwner(e[i].owner, owner)) return e[i].reordered;
      ++i;
    }
  }
  memory user(plan.userWeights, eng, const_cast<void*>(weight)), w(plan.weights, eng);
  plan.reorder.execute(detail::threadStream(), user, w);
  detail::threadStream().wait();
  detail::countWeightReorder();
  if (owner) {
    std::lock_guard<std::mutex> lock(kept.mutex);
    const size_t bytes = plan.weights.get_size();
    if (kept.bytes + bytes <= kKeptBytes) {
      kept.entries.push_back(KeptWeight{weight, owner, plan.weights, w, bytes});
      kept.bytes += bytes;
    }
  }
  return w;
}

// d (normalised, its output size filled) on its primitive; false where it has none.
bool convOnPlan(const ConvDesc& d, const void* input, const void* weight, void* output,
                const std::shared_ptr<const void>& owner) {
  auto plan = planFor(d);
  if (!plan) return false;
  auto& eng = detail::cpuEngine();
  auto& stream = detail::threadStream();
  const size_t es = detail::elementSize(d.dtype);
  const int64_t outCount = d.N * product(d.outSize) * d.Cout;
  const void* in = input;
  std::unique_ptr<uint16_t[]> rounded;
  if (inBf16(d)) {
    const int64_t inCount = d.N * product(d.inSize) * d.Cin;
    rounded.reset(new uint16_t[static_cast<size_t>(inCount)]);
    parallelFor(inCount, 16384, [&](int64_t a, int64_t b) {
      detail::fromFloats(Dtype::BFloat16, static_cast<const float*>(input) + a, b - a, rounded.get() + a);
    });
    in = rounded.get();
  }
  memory src(plan->src, eng, const_cast<void*>(in));
  std::vector<unsigned char> natural;
  if (!plan->naturalSize.empty())
    natural.resize(static_cast<size_t>(d.N * product(plan->naturalSize) * d.Cout) * es);
  memory dst(plan->dst, eng, natural.empty() ? output : natural.data());
  releaseSpinningWorkers();
  memory w = plan->reorderWeights ? reorderedWeight(*plan, weight, owner)
                                  : memory(plan->userWeights, eng, const_cast<void*>(weight));
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, dst}};
  if (plan->scratchpad.get_size() > 0)
    args.emplace(DNNL_ARG_SCRATCHPAD,
                 memory(plan->scratchpad, eng, detail::threadScratch(plan->scratchpad.get_size())));
  plan->prim.execute(stream, args);
  stream.wait();
  if (!natural.empty()) {
    // The natural-size result at the start of each axis of the zero-filled output.
    std::memset(output, 0, static_cast<size_t>(outCount) * es);
    copyCorner(natural.data(), plan->naturalSize, output, d.outSize, d.N, d.Cout, es);
  }
  return true;
}

}  // namespace

void releaseConvPlans() {
  detail::plans(detail::PlanKind::Convolution).clear();
  KeptWeights& kept = keptWeights();
  std::lock_guard<std::mutex> lock(kept.mutex);
  kept.entries.clear();
  kept.bytes = 0;
}

std::vector<int64_t> convOutputSize(const ConvDesc& d, const std::vector<int64_t>& outputPadding) {
  return outputSize(normalized(d), outputPadding);
}

void conv(const ConvDesc& desc, const void* input, const void* weight, void* output,
          const std::shared_ptr<const void>& weightOwner) {
  ConvDesc d = normalized(desc);
  if (d.outSize.empty()) d.outSize = outputSize(d, {});
  d = asTransposed(d);
  if (d.outSize.size() != static_cast<size_t>(d.spatialDims)) throw std::invalid_argument("conv: output size");
  const int64_t outCount = d.N * product(d.outSize) * d.Cout;
  if (outCount == 0) return;
  if (d.Cin == 0 || product(d.inSize) == 0 || product(d.kernel) == 0) {
    std::memset(output, 0, static_cast<size_t>(outCount) * detail::elementSize(d.dtype));
    return;
  }
  if (!onOneDnn(d) && detail::convRows(d, input, weight, output)) return;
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
    SV_LEVEL::conv(f, in.get(), w.get(), out.get(), nullptr);
    parallelFor(outCount, kGrain, [&](int64_t a, int64_t b) {
      detail::fromFloats(d.dtype, out.get() + a, b - a, static_cast<char*>(output) + static_cast<size_t>(a) * es);
    });
    return;
  }
  const ConvDesc b = bucketed(d);
  if (b.inSize == d.inSize) {
    if (convOnPlan(d, input, weight, output, weightOwner)) return;
  } else {
    const size_t es = detail::elementSize(d.dtype);
    std::vector<unsigned char> in(static_cast<size_t>(b.N * product(b.inSize) * b.Cin) * es, 0),
        out(static_cast<size_t>(b.N * product(b.outSize) * b.Cout) * es);
    copyCorner(input, d.inSize, in.data(), b.inSize, d.N, d.Cin, es);
    if (convOnPlan(b, in.data(), weight, out.data(), weightOwner)) {
      copyCorner(out.data(), b.outSize, output, d.outSize, d.N, d.Cout, es);
      return;
    }
  }
  // No primitive for it: this level's own kernel where it has one, else the direct loop.
  if (!detail::convRows(d, input, weight, output)) convDirect(d, input, weight, output);
}

}  // namespace tensor::backend::SV_LEVEL
