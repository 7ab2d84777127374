// Matrix products on oneDNN matmul primitives, created once per signature and cached: products of
// a few hundred rows once per layout, their sizes given at each call; larger ones per shape, their
// rows cut to few sizes.
#include <omp.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "Tensor/Backend/DenseRows.h"
#include "Tensor/Backend/Dnnl.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/PackedGemm.h"
#include "Tensor/Backend/QuantizedRows.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend::SV_LEVEL {

namespace {

using dnnl::memory;

// Products of up to this many rows run on one plan per layout whose sizes (M, N, K) and strides
// are given at each call (oneDNN's runtime dimensions), so rows, key lengths and chunk lengths that
// vary from request to request make no new primitive. Below AVX-512 oneDNN runs the same kernel
// either way, with the same results, and every product does so. Larger products at the AVX-512
// levels keep a plan of their shape, which oneDNN's kernels there are made for (and whose build
// their run outweighs), their rows cut to primitiveSize's sizes.
constexpr int64_t kRuntimeRows = 512;

// What a plan fixes: dtypes, transposes, scales, the bias and whether an operand is broadcast over
// the batch; a plan of runtime dimensions nothing more, any other its sizes and strides too (a
// single product's batch strides are never read). Its key also holds OpenMP's thread count on the
// calling thread: oneDNN fixes a primitive's threads when it is created, and inside one of our
// regions a product must run on its calling thread alone.
detail::PlanKey keyOf(const GemmDesc& d, bool hasBias, bool runtime) {
  detail::PlanKey k(SV_LEVEL_INDEX, omp_get_max_threads());
  k.add(static_cast<int64_t>(d.inDtype)).add(static_cast<int64_t>(d.outDtype)).add(d.batch).add(d.transA).add(d.transB);
  k.add(std::bit_cast<uint32_t>(d.alpha)).add(std::bit_cast<uint32_t>(d.beta)).add(hasBias).add(runtime);
  if (runtime) {
    // Only whether an operand is broadcast over the batch.
    k.add(d.batch > 1 && d.strideA == 0).add(d.batch > 1 && d.strideB == 0);
  } else {
    k.add(d.M).add(d.N).add(d.K).add(d.lda).add(d.ldb).add(d.ldc);
    if (d.batch > 1) k.add(d.strideA).add(d.strideB).add(d.strideC);
  }
  return k;
}

// The operands' descriptions: as d gives them, or with every size and stride left to the call.
struct Operands {
  memory::desc a, b, c, bias;
};

memory::desc operandDesc(Dtype t, int64_t batch, int64_t rows, int64_t cols, bool trans, int64_t ld, int64_t stride,
                         bool runtime) {
  // Logical [batch, rows, cols]; a transposed operand is stored [cols, rows] with leading dim ld.
  const int64_t rowStride = trans ? 1 : ld;
  const int64_t colStride = trans ? ld : 1;
  const int64_t batchStride = batch == 1 ? (trans ? cols * ld : rows * ld) : stride;
  if (runtime) {
    constexpr int64_t R = DNNL_RUNTIME_DIM_VAL;
    return memory::desc({batch, R, R}, detail::dnnlType(t), {R, trans ? 1 : R, trans ? R : 1});
  }
  return memory::desc({batch, rows, cols}, detail::dnnlType(t), {batchStride, rowStride, colStride});
}

Operands operandsOf(const GemmDesc& d, bool hasBias, bool runtime) {
  constexpr int64_t R = DNNL_RUNTIME_DIM_VAL;
  const auto v = [runtime](int64_t x) { return runtime ? R : x; };
  const auto it = detail::dnnlType(d.inDtype), ot = detail::dnnlType(d.outDtype);
  Operands o;
  if (d.batch == 1) {
    // Plain 2-D descriptors select the same kernels a direct 2-D call gets.
    o.a = memory::desc({v(d.M), v(d.K)}, it, d.transA ? memory::dims{1, v(d.lda)} : memory::dims{v(d.lda), 1});
    o.b = memory::desc({v(d.K), v(d.N)}, it, d.transB ? memory::dims{1, v(d.ldb)} : memory::dims{v(d.ldb), 1});
    o.c = memory::desc({v(d.M), v(d.N)}, ot, {v(d.ldc), 1});
    if (hasBias) o.bias = memory::desc({1, v(d.N)}, ot, {v(d.N), 1});
  } else {
    const int64_t bA = d.strideA == 0 ? 1 : d.batch, bB = d.strideB == 0 ? 1 : d.batch;
    o.a = operandDesc(d.inDtype, bA, d.M, d.K, d.transA, d.lda, d.strideA, runtime);
    o.b = operandDesc(d.inDtype, bB, d.K, d.N, d.transB, d.ldb, d.strideB, runtime);
    o.c = memory::desc({d.batch, v(d.M), v(d.N)}, ot, {v(d.strideC), v(d.ldc), 1});
    if (hasBias) o.bias = memory::desc({1, 1, v(d.N)}, ot, {v(d.N), v(d.N), 1});
  }
  return o;
}

struct GemmPlan {
  dnnl::matmul prim;
  Operands operands;  // of the shape it was made for, unless runtime
  memory::desc scratchpad;
  bool biasInPrimitive = false;
  bool runtime = false;
};

// Null where oneDNN has no kernel of its own for it (a runtime plan only on its reference loops).
std::shared_ptr<GemmPlan> makePlan(const GemmDesc& d, bool hasBias, bool runtime) {
  detail::requireRoomForPrimitive();
  const auto started = std::chrono::steady_clock::now();
  auto plan = std::make_shared<GemmPlan>();
  plan->runtime = runtime;
  // With alpha != 1 the scale would also apply to a fused bias, so the bias is added afterwards.
  plan->biasInPrimitive = hasBias && d.alpha == 1.0f;
  const Operands o = operandsOf(d, plan->biasInPrimitive, runtime);
  if (!runtime) plan->operands = o;
  dnnl::primitive_attr attr;
  // Products run concurrently from the attention's worker threads, so each call brings its own scratchpad.
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  if (d.alpha != 1.0f) attr.set_output_scales(0, {d.alpha});
  if (d.beta != 0.0f) {
    dnnl::post_ops ops;
    ops.append_sum(d.beta);
    attr.set_post_ops(ops);
  }
  const dnnl::matmul::desc md = plan->biasInPrimitive ? dnnl::matmul::desc(o.a, o.b, o.bias, o.c)
                                                      : dnnl::matmul::desc(o.a, o.b, o.c);
  dnnl::matmul::primitive_desc pd(md, attr, detail::cpuEngine());
  if (runtime && std::strncmp(pd.impl_info_str(), "ref", 3) == 0) return nullptr;
  plan->scratchpad = pd.scratchpad_desc();
  plan->prim = dnnl::matmul(pd);
  detail::countPrimitive(detail::PrimitiveKind::Product, started);
  return plan;
}

std::shared_ptr<const GemmPlan> planOf(const GemmDesc& d, bool hasBias, bool runtime) {
  return detail::cachedPlan<GemmPlan>(detail::PlanKind::Product, keyOf(d, hasBias, runtime),
                                      [&]() -> std::shared_ptr<GemmPlan> {
                                        try {
                                          return makePlan(d, hasBias, runtime);
                                        } catch (const dnnl::error& e) {
                                          detail::rethrowOutOfMemory(e);
                                          return nullptr;
                                        }
                                      });
}

// Whether d runs on a plan whose sizes come with the call: every product below AVX-512, where
// oneDNN has one kernel for both. Where oneDNN multiplies bf16 in AMX tiles it does so with kernels
// made for each shape, several times the rate of the one that takes its sizes at the call: there
// only products too small to repay a build take them.
bool runtimeSizes(const GemmDesc& d) {
  static const bool wide = detail::isaHas(dnnl::cpu_isa::avx512_core);
  if (!wide) return true;
  if (d.M > kRuntimeRows) return false;
  constexpr double kAmxWork = double(1 << 24);  // multiply-adds
  return !detail::amxProducts() || d.inDtype == Dtype::Float32 ||
         double(d.batch) * double(d.M) * double(d.N) * double(d.K) < kAmxWork;
}

// Returns null when oneDNN has no implementation for this signature (f16 on CPUs without f16 units),
// without asking it for each shape where it has none for the dtype.
std::shared_ptr<const GemmPlan> planFor(const GemmDesc& d, bool hasBias) {
  if (!detail::productsOf(d.inDtype)) return nullptr;
  if (runtimeSizes(d))
    if (auto plan = planOf(d, hasBias, true)) return plan;
  return planOf(d, hasBias, false);
}

void addBias(const GemmDesc& d, void* C, const void* bias) {
  const size_t es = detail::elementSize(d.outDtype);
  parallelFor(d.batch * d.M, 64, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const int64_t b = r / d.M, m = r % d.M;
      char* row = static_cast<char*>(C) + static_cast<size_t>(b * d.strideC + m * d.ldc) * es;
      for (int64_t n = 0; n < d.N; ++n)
        detail::fromFloat(d.outDtype, row, n,
                          detail::toFloat(d.outDtype, row, n) + detail::toFloat(d.outDtype, bias, n));
    }
  });
}

// Copies a strided operand (batch entries `stride` apart, each `rows` stored rows of `cols`, rows
// ld apart) into `out` as compact float32 rows, in the order it is stored.
void compactFloats(Dtype t, const void* p, int64_t batch, int64_t stride, int64_t rows, int64_t cols, int64_t ld,
                   std::vector<float>& out) {
  out.resize(static_cast<size_t>(batch * rows * cols));
  const size_t es = detail::elementSize(t);
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t r = 0; r < rows; ++r)
      detail::toFloats(t, static_cast<const char*>(p) + static_cast<size_t>(b * stride + r * ld) * es, cols,
                       out.data() + (b * rows + r) * cols);
}

// Many rows of one product where oneDNN multiplies float32 plain rows: B is widened a tile at a
// time as the tiles are multiplied, A once.
bool widenedTiles(const GemmDesc& d, const void* A, const void* B, void* C, const void* bias) {
  constexpr double kMinWork = double{1 << 24};  // multiply-adds; smaller products widen whole
  if (d.batch != 1 || d.alpha != 1.0f || d.beta != 0.0f || d.transA || d.M < 128 ||
      static_cast<double>(d.M) * static_cast<double>(d.N) * static_cast<double>(d.K) < kMinWork ||
      !detail::PackedProduct::readsPlainRows(Dtype::Float32))
    return false;
  const float* x = detail::widenedRows(d.inDtype, d.M, d.K, d.lda, A);
  const size_t es = detail::elementSize(d.inDtype);
  detail::ExpandedOperand e;
  e.N = d.N;
  e.K = d.K;
  e.nMajor = d.transB;
  e.expand = [&](int64_t n0, int64_t k0, const detail::PackedLayout& layout, void* tile) {
    auto* to = static_cast<float*>(tile);
    const char* from = static_cast<const char*>(B);
    if (d.transB) {
      for (int64_t n = 0; n < layout.N; ++n)
        detail::toFloats(d.inDtype, from + static_cast<size_t>((n0 + n) * d.ldb + k0) * es, layout.K, to + n * layout.K);
    } else {
      for (int64_t k = 0; k < layout.K; ++k)
        detail::toFloats(d.inDtype, from + static_cast<size_t>((k0 + k) * d.ldb + n0) * es, layout.N, to + k * layout.N);
    }
  };
  detail::plainTiledProduct(Dtype::Float32, d.M, x, e, d.outDtype, C, d.ldc);
  if (bias) addBias(d, C, bias);
  return true;
}

// For dtypes oneDNN cannot multiply on this CPU: many rows of a large product on widened tiles, the
// rest widened whole into buffers the calling thread keeps and multiplied in float32 (a float32 C
// is used in place).
void gemmViaFloat(const GemmDesc& d, const void* A, const void* B, void* C, const void* bias) {
  if (widenedTiles(d, A, B, C, bias)) return;
  const int64_t bA = (d.batch > 1 && d.strideA == 0) ? 1 : d.batch;
  const int64_t bB = (d.batch > 1 && d.strideB == 0) ? 1 : d.batch;
  thread_local std::vector<float> a, b, c, fb;
  compactFloats(d.inDtype, A, bA, d.strideA, d.transA ? d.K : d.M, d.transA ? d.M : d.K, d.lda, a);
  compactFloats(d.inDtype, B, bB, d.strideB, d.transB ? d.N : d.K, d.transB ? d.K : d.N, d.ldb, b);
  GemmDesc f = d;
  f.inDtype = Dtype::Float32;
  f.lda = d.transA ? d.M : d.K;
  f.ldb = d.transB ? d.K : d.N;
  f.strideA = bA == 1 ? 0 : d.M * d.K;
  f.strideB = bB == 1 ? 0 : d.K * d.N;
  if (d.outDtype == Dtype::Float32) {
    gemm(f, a.data(), b.data(), C, bias);
    return;
  }
  f.outDtype = Dtype::Float32;
  f.ldc = d.N;
  f.strideC = d.M * d.N;
  if (d.beta != 0.0f)
    compactFloats(d.outDtype, C, d.batch, d.strideC, d.M, d.N, d.ldc, c);
  else
    c.resize(static_cast<size_t>(d.batch * d.M * d.N));
  if (bias) compactFloats(d.outDtype, bias, 1, 0, 1, d.N, d.N, fb);
  gemm(f, a.data(), b.data(), c.data(), bias ? fb.data() : nullptr);
  for (int64_t bi = 0; bi < d.batch; ++bi)
    for (int64_t m = 0; m < d.M; ++m)
      detail::fromFloats(
          d.outDtype, c.data() + (bi * d.M + m) * d.N, d.N,
          static_cast<char*>(C) + static_cast<size_t>(bi * d.strideC + m * d.ldc) * detail::elementSize(d.outDtype));
}

// d (its leading dimensions and strides filled, K > 0) on this level's kernels; part: d is rows of a
// larger product being cut to primitiveSize's sizes.
void multiply(const GemmDesc& d, const void* A, const void* B, void* C, const void* bias, bool part) {
  // One to a few rows of bf16/f16 are bound by reading B: a kernel of their own on every processor
  // (oneDNN's took 1.3-1.4 times as long for one row here, AVX-512 and AMX).
  if (d.inDtype != Dtype::Float32 && d.M <= detail::kFewRows && detail::haveDenseRowProduct()) {
    rowForm(RowKernel::Dense, d.M, kLevel).denseRows(d, A, B, C, bias);
    return;
  }
  if (d.batch == 1 && !runtimeSizes(d) && (part || d.M > kRuntimeRows)) {
    // A plan made for its shape: the leading rows run on the plan of the largest primitiveSize at
    // most d.M, the rest (under an eighth of them) in turn, so that the row counts requests bring
    // fall on few plans. Each row of a product is its own, so the parts give the whole's rows.
    const int64_t rows = detail::primitiveSizeBelow(d.M);
    if (rows > 0 && rows < d.M) {
      GemmDesc head = d, rest = d;
      head.M = rows;
      rest.M = d.M - rows;
      const size_t ies = detail::elementSize(d.inDtype), oes = detail::elementSize(d.outDtype);
      multiply(head, A, B, C, bias, true);
      multiply(rest, static_cast<const char*>(A) + static_cast<size_t>(d.transA ? rows : rows * d.lda) * ies, B,
               static_cast<char*>(C) + static_cast<size_t>(rows * d.ldc) * oes, bias, true);
      return;
    }
  }
  auto plan = planFor(d, bias != nullptr);
  if (!plan) {
    if (d.inDtype == Dtype::Float32 && d.outDtype == Dtype::Float32)
      throw std::runtime_error("backend: oneDNN has no float32 matmul for this shape");
    gemmViaFloat(d, A, B, C, bias);
    return;
  }
  auto& eng = detail::cpuEngine();
  const Operands o = plan->runtime ? operandsOf(d, plan->biasInPrimitive, false) : plan->operands;
  memory ma(o.a, eng, const_cast<void*>(A));
  memory mb(o.b, eng, const_cast<void*>(B));
  memory mc(o.c, eng, C);
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, ma}, {DNNL_ARG_WEIGHTS, mb}, {DNNL_ARG_DST, mc}};
  if (plan->biasInPrimitive) args.emplace(DNNL_ARG_BIAS, memory(o.bias, eng, const_cast<void*>(bias)));
  if (plan->scratchpad.get_size() > 0)
    args.emplace(DNNL_ARG_SCRATCHPAD,
                 memory(plan->scratchpad, eng, detail::threadScratch(plan->scratchpad.get_size())));
  auto& stream = detail::threadStream();
  releaseSpinningWorkers();
  plan->prim.execute(stream, args);
  stream.wait();
  if (bias && !plan->biasInPrimitive) addBias(d, C, bias);
}

}  // namespace

void releaseGemmPlans() {
  detail::plans(detail::PlanKind::Product).clear();
  detail::releasePackedProducts();
}

void gemm(const GemmDesc& desc, const void* A, const void* B, void* C, const void* bias) {
  // Zero leading dimensions and batch strides mean "packed".
  GemmDesc d = desc;
  if (d.lda == 0) d.lda = d.transA ? d.M : d.K;
  if (d.ldb == 0) d.ldb = d.transB ? d.K : d.N;
  if (d.ldc == 0) d.ldc = d.N;
  if (d.strideC == 0) d.strideC = d.M * d.ldc;
  if (d.batch <= 0 || d.M <= 0 || d.N <= 0) return;
  if (d.K <= 0) {
    // Empty sum: C = beta·C (+ bias).
    const size_t es = detail::elementSize(d.outDtype);
    for (int64_t b = 0; b < d.batch; ++b)
      for (int64_t m = 0; m < d.M; ++m) {
        char* row = static_cast<char*>(C) + static_cast<size_t>(b * d.strideC + m * d.ldc) * es;
        for (int64_t n = 0; n < d.N; ++n) {
          float v = d.beta == 0.0f ? 0.0f : d.beta * detail::toFloat(d.outDtype, row, n);
          if (bias) v += detail::toFloat(d.outDtype, bias, n);
          detail::fromFloat(d.outDtype, row, n, v);
        }
      }
    return;
  }
  multiply(d, A, B, C, bias, false);
}

}  // namespace tensor::backend::SV_LEVEL
