// Products with a right operand in oneDNN's own blocked layout, created once per signature.
#include "Tensor/Backend/PackedGemm.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "Tensor/Backend/Dnnl.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/Threads.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend::SV_LEVEL::detail {

using dnnl::memory;

struct PackedProduct::Impl {
  dnnl::matmul prim;
  std::string implementation;
  memory::desc a, b, c, scratchpad;
  PackedLayout layout;
  bool runtime = false;  // plain rows of every size, given at each call
  bool nMajor = true;
};

namespace {

// Reads the blocking oneDNN chose for a K×N weight (dims a = K, b = N) and says whether it is one
// PackedLayout describes: N blocks outermost, then K blocks, then either [kBlock a][nBlock b] or
// [kBlock/kInner a][nBlock b][kInner a] inside.
bool readLayout(const memory::desc& w, int64_t K, int64_t N, size_t elementSize, PackedLayout& out) {
  const auto& d = w.data;
  if (d.format_kind != dnnl_blocked || d.ndims != 2) return false;
  const auto& bl = d.format_desc.blocking;
  PackedLayout l;
  l.blocked = true;
  l.K = K;
  l.N = N;
  if (bl.inner_nblks == 2 && bl.inner_idxs[0] == 0 && bl.inner_idxs[1] == 1) {
    l.kBlock = bl.inner_blks[0];
    l.nBlock = bl.inner_blks[1];
    l.kInner = 1;
  } else if (bl.inner_nblks == 3 && bl.inner_idxs[0] == 0 && bl.inner_idxs[1] == 1 && bl.inner_idxs[2] == 0) {
    l.kInner = bl.inner_blks[2];
    l.kBlock = bl.inner_blks[0] * l.kInner;
    l.nBlock = bl.inner_blks[1];
  } else {
    return false;
  }
  // The packing code moves 16 columns and 16 runs of k at a time.
  if (l.nBlock % 16 != 0 || (l.kBlock / l.kInner) % 16 != 0) return false;
  l.kPadded = d.padded_dims[0];
  l.nPadded = d.padded_dims[1];
  if (l.kPadded % l.kBlock != 0 || l.nPadded % l.nBlock != 0 || d.offset0 != 0) return false;
  if (bl.strides[0] != l.kBlock * l.nBlock || bl.strides[1] != l.kPadded * l.nBlock) return false;
  // Runs of kInner elements are moved as 32-bit units.
  if (l.kInner * static_cast<int64_t>(elementSize) != 4) return false;
  if (w.get_size() != static_cast<size_t>(l.elements()) * elementSize) return false;
  out = l;
  return true;
}

// OpenMP's thread count on the calling thread held to one while it lives.
struct OneThread {
  const int threads = omp_get_max_threads();
  OneThread() { omp_set_num_threads(1); }
  ~OneThread() { omp_set_num_threads(threads); }
};

// What a caller asks beyond the shape: plain rows (nMajor or not) with A's rows lda apart and C's
// old values added, or the blocked layout oneDNN prefers.
struct Request {
  int64_t lda = 0;
  bool plain = false, accumulate = false, nMajor = true;
};

// runtime: plain rows whose sizes and A's row stride are given at each call (M, N, K and lda are
// not read here), so that tiles of every size share one primitive; null where oneDNN has only its
// reference loops for that.
std::shared_ptr<PackedProduct::Impl> create(Dtype in, Dtype out, int64_t M, int64_t N, int64_t K, const Request& r,
                                            bool runtime) {
  requireRoomForPrimitive();
  const auto started = std::chrono::steady_clock::now();
  auto impl = std::make_shared<PackedProduct::Impl>();
  impl->runtime = runtime;
  impl->nMajor = r.nMajor;
  const auto it = dnnlType(in), ot = dnnlType(out);
  constexpr int64_t R = DNNL_RUNTIME_DIM_VAL;
  if (runtime) {
    impl->a = memory::desc({R, R}, it, {R, 1});
    impl->c = memory::desc({R, R}, ot, {R, 1});
  } else {
    impl->a = memory::desc({M, K}, it, {r.plain ? r.lda : K, 1});
    impl->c = memory::desc({M, N}, ot, {N, 1});
  }
  // Created for one thread: each runs on one worker, whose share of the work the caller has
  // already cut out, and a one-thread primitive splits nothing itself, so results never depend
  // on how many threads the pool has.
  const OneThread one;
  dnnl::primitive_attr attr;
  // Several threads run products at once, each with its own scratchpad.
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  if (r.accumulate) {
    dnnl::post_ops ops;
    ops.append_sum(1.0f);
    attr.set_post_ops(ops);
  }
  dnnl::matmul::primitive_desc pd;
  if (!r.plain) {
    const memory::desc any({K, N}, it, memory::format_tag::any);
    pd = dnnl::matmul::primitive_desc(dnnl::matmul::desc(impl->a, any, impl->c), attr, cpuEngine());
  }
  if (!r.plain && readLayout(pd.weights_desc(), K, N, in == Dtype::Float32 ? 4 : 2, impl->layout)) {
    impl->b = pd.weights_desc();
  } else {
    // Plain rows (of the transposed weight unless asked otherwise); a kernel that wants another
    // layout copies it into its own.
    const int64_t k = runtime ? R : K, n = runtime ? R : N;
    impl->b = r.nMajor ? memory::desc({k, n}, it, {1, k}) : memory::desc({k, n}, it, {n, 1});
    pd = dnnl::matmul::primitive_desc(dnnl::matmul::desc(impl->a, impl->b, impl->c), attr, cpuEngine());
    if (runtime && std::strncmp(pd.impl_info_str(), "ref", 3) == 0) return nullptr;
    impl->layout = PackedLayout{};
    impl->layout.nMajor = r.nMajor;
    impl->layout.K = impl->layout.kPadded = K;
    impl->layout.N = impl->layout.nPadded = N;
  }
  impl->scratchpad = pd.scratchpad_desc();
  impl->implementation = pd.impl_info_str();
  impl->prim = dnnl::matmul(pd);
  countPrimitive(PrimitiveKind::Product, started);
  return impl;
}

// Keyed by what the primitive fixes: dtypes and the request, and the sizes unless they are given at
// the call.
std::shared_ptr<const PackedProduct> cached(Dtype in, Dtype out, int64_t M, int64_t N, int64_t K, const Request& r,
                                            bool runtime) {
  PlanKey key(SV_LEVEL_INDEX, omp_get_max_threads());
  key.add(static_cast<int64_t>(in)).add(static_cast<int64_t>(out)).add(r.plain).add(r.accumulate).add(r.nMajor);
  key.add(runtime);
  if (!runtime) key.add(M).add(N).add(K).add(r.lda);
  return cachedPlan<PackedProduct>(PlanKind::PackedProduct, key, [&]() -> std::shared_ptr<const PackedProduct> {
    try {
      if (auto impl = create(in, out, M, N, K, r, runtime)) return std::make_shared<const PackedProduct>(impl);
    } catch (const dnnl::error& e) {
      rethrowOutOfMemory(e);
    }
    return nullptr;
  });
}

}  // namespace

void releasePackedProducts() { plans(PlanKind::PackedProduct).clear(); }

PackedProduct::PackedProduct(std::shared_ptr<Impl> impl) : impl_(std::move(impl)), layout_(impl_->layout) {}

std::shared_ptr<const PackedProduct> PackedProduct::get(Dtype in, Dtype out, int64_t M, int64_t N, int64_t K) {
  return cached(in, out, M, N, K, Request{}, false);
}

std::shared_ptr<const PackedProduct> PackedProduct::getPlain(Dtype in, Dtype out, int64_t M, int64_t N, int64_t K,
                                                             int64_t lda, bool accumulate, bool nMajor) {
  const Request r{lda, true, accumulate, nMajor};
  const auto shared = cached(in, out, M, N, K, r, true);
  if (!shared) return cached(in, out, M, N, K, r, false);
  // The shared primitive with this call's sizes.
  auto product = std::make_shared<PackedProduct>(shared->impl_);
  product->layout_.nMajor = nMajor;
  product->layout_.K = product->layout_.kPadded = K;
  product->layout_.N = product->layout_.nPadded = N;
  product->lda_ = lda;
  return product;
}

bool PackedProduct::readsPlainRows(Dtype in) {
  // The kernels a processor has for a dtype do not change with the shape: one probe per dtype, of
  // the layout a product's description asks for (no primitive is built), on one thread as they run.
  const auto probe = [](Dtype t) {
    const OneThread one;
    try {
      const auto type = dnnlType(t);
      const memory::desc rows({256, 256}, type, {256, 1}), any({256, 256}, type, memory::format_tag::any);
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(rows, any, rows), attr, cpuEngine());
      PackedLayout layout;
      return !readLayout(pd.weights_desc(), 256, 256, t == Dtype::Float32 ? 4 : 2, layout);
    } catch (const dnnl::error&) {
      return false;
    }
  };
  static const bool f32 = probe(Dtype::Float32), bf16 = probe(Dtype::BFloat16);
  return in == Dtype::BFloat16 ? bf16 : f32;
}

const char* PackedProduct::implementation() const { return impl_->implementation.c_str(); }

void PackedProduct::run(int64_t M, const void* A, const void* B, void* C) const {
  auto& eng = cpuEngine();
  memory::desc a = impl_->a, b = impl_->b, c = impl_->c;
  if (impl_->runtime) {
    const int64_t K = layout_.K, N = layout_.N;
    const auto it = a.data_type();
    a = memory::desc({M, K}, it, {lda_, 1});
    b = impl_->nMajor ? memory::desc({K, N}, it, {1, K}) : memory::desc({K, N}, it, {N, 1});
    c = memory::desc({M, N}, c.data_type(), {N, 1});
  }
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, memory(a, eng, const_cast<void*>(A))},
                                       {DNNL_ARG_WEIGHTS, memory(b, eng, const_cast<void*>(B))},
                                       {DNNL_ARG_DST, memory(c, eng, C)}};
  if (impl_->scratchpad.get_size() > 0)
    args.emplace(DNNL_ARG_SCRATCHPAD, memory(impl_->scratchpad, eng, threadScratch(impl_->scratchpad.get_size())));
  auto& stream = threadStream();
  releaseSpinningWorkers();
  impl_->prim.execute(stream, args);
  stream.wait();
}

namespace {
// At least n elements in a buffer the calling thread keeps, one per element type.
template <class T>
T* keptBuffer(size_t n) {
  thread_local std::unique_ptr<T[]> buffer;
  thread_local size_t size = 0;
  if (size < n) {
    buffer.reset();
    buffer.reset(new T[n]);
    size = n;
  }
  return buffer.get();
}
// Runs body(r0, r1) over the rows on every thread, some 16k elements a task.
template <class Rows>
void eachRows(int64_t rows, int64_t K, Rows&& body) {
  parallelFor(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, K)), body);
}
}  // namespace

const float* widenedRows(Dtype d, int64_t rows, int64_t K, int64_t ld, const void* x) {
  float* to = keptBuffer<float>(static_cast<size_t>(rows * K));
  const size_t es = elementSize(d);
  eachRows(rows, K, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) toFloats(d, static_cast<const char*>(x) + static_cast<size_t>(r * ld) * es, K, to + r * K);
  });
  return to;
}

const void* narrowedRows(Dtype d, int64_t rows, int64_t K, const void* x) {
  uint16_t* to = keptBuffer<uint16_t>(static_cast<size_t>(rows * K));
  const size_t es = elementSize(d);
  eachRows(rows, K, [&](int64_t r0, int64_t r1) {
    thread_local std::vector<float> wide;
    wide.resize(static_cast<size_t>(K));
    for (int64_t r = r0; r < r1; ++r) {
      const char* from = static_cast<const char*>(x) + static_cast<size_t>(r * K) * es;
      const float* row = reinterpret_cast<const float*>(from);
      if (d != Dtype::Float32) {
        toFloats(d, from, K, wide.data());
        row = wide.data();
      }
      fromFloats(Dtype::BFloat16, row, K, to + r * K);
    }
  });
  return to;
}

void plainTiledProduct(Dtype in, int64_t M, const void* x, const ExpandedOperand& w, Dtype outType, void* out,
                       int64_t ldo) {
  constexpr int64_t kPartBytes = int64_t{2} << 20, kTile = 512, kMinRows = 128, kTasks = 48;
  const int64_t N = w.N, K = w.K, unit = w.unit;
  const size_t es = elementSize(in), oes = elementSize(outType);
  const auto count = [](int64_t total, int64_t step) { return (total + step - 1) / step; };
  int64_t tile = std::min(kTile, count(N, unit) * unit), rows = std::min(kTile, M);
  while (count(N, tile) * count(M, rows) < kTasks && rows > kMinRows) rows = std::max(kMinRows, count(rows, 2));
  while (count(N, tile) * count(M, rows) < kTasks && tile > unit) tile = std::max(unit, count(tile / 2, unit) * unit);
  // K in parts of a multiple of 128 (whole groups and whole bytes of codes).
  const int64_t part = std::min(K, std::max<int64_t>(128, kPartBytes / static_cast<int64_t>(tile * es) / 128 * 128));
  const int64_t tiles = count(N, tile), rowBlocks = count(M, rows);

  parallelFor(tiles * rowBlocks, 1, [&](int64_t t0, int64_t t1) {
    thread_local std::vector<char> buffer;
    thread_local std::vector<float> result;
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t n0 = t / rowBlocks * tile, m0 = t % rowBlocks * rows;
      const int64_t nt = std::min(tile, N - n0), mt = std::min(rows, M - m0);
      result.resize(static_cast<size_t>(mt * nt));
      for (int64_t k0 = 0; k0 < K; k0 += part) {
        const auto product = PackedProduct::getPlain(in, Dtype::Float32, mt, nt, std::min(part, K - k0), K, k0 > 0,
                                                     w.nMajor);
        if (!product) throw std::runtime_error("backend: oneDNN has no product for this shape");
        buffer.resize(static_cast<size_t>(product->layout().elements()) * es);
        w.expand(n0, k0, product->layout(), buffer.data());
        product->run(mt, static_cast<const char*>(x) + static_cast<size_t>(m0 * K + k0) * es, buffer.data(),
                     result.data());
      }
      for (int64_t m = 0; m < mt; ++m)
        fromFloats(outType, result.data() + m * nt, nt,
                   static_cast<char*>(out) + static_cast<size_t>((m0 + m) * ldo + n0) * oes);
    }
  });
}

}  // namespace tensor::backend::SV_LEVEL::detail
