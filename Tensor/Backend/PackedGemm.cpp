// Products with a right operand in oneDNN's own blocked layout, created once per signature.
#include "Tensor/Backend/PackedGemm.h"

#include <omp.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

#include "Tensor/Backend/Dnnl.h"

namespace tensor::backend::detail {

using dnnl::memory;

struct PackedProduct::Impl {
  dnnl::matmul prim;
  std::string implementation;
  memory::desc a, b, c, scratchpad;
  PackedLayout layout;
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

// What a caller asks beyond the shape: plain rows (nMajor or not) with A's rows lda apart and C's
// old values added, or the blocked layout oneDNN prefers.
struct Request {
  int64_t lda = 0;
  bool plain = false, accumulate = false, nMajor = true;
};

std::shared_ptr<PackedProduct::Impl> create(Dtype in, Dtype out, int64_t M, int64_t N, int64_t K, const Request& r) {
  auto impl = std::make_shared<PackedProduct::Impl>();
  const auto it = dnnlType(in), ot = dnnlType(out);
  impl->a = memory::desc({M, K}, it, {r.plain ? r.lda : K, 1});
  impl->c = memory::desc({M, N}, ot, {N, 1});
  // Created for one thread: each runs on one worker, whose share of the work the caller has
  // already cut out, and a one-thread primitive splits nothing itself, so results never depend
  // on how many threads the pool has.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  struct Restore {
    int n;
    ~Restore() { omp_set_num_threads(n); }
  } restore{threads};
  dnnl::primitive_attr attr;
  // Several threads run products at once, each with its own scratchpad.
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  if (r.accumulate) {
    dnnl::post_ops ops;
    ops.append_sum(1.0f);
    attr.set_post_ops(ops);
  }
  const memory::desc any({K, N}, it, memory::format_tag::any);
  dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(impl->a, any, impl->c), attr, cpuEngine());
  if (!r.plain && readLayout(pd.weights_desc(), K, N, in == Dtype::Float32 ? 4 : 2, impl->layout)) {
    impl->b = pd.weights_desc();
  } else {
    // Plain rows (of the transposed weight unless asked otherwise); a kernel that wants another
    // layout copies it into its own.
    impl->b = r.nMajor ? memory::desc({K, N}, it, {1, K}) : memory::desc({K, N}, it, {N, 1});
    pd = dnnl::matmul::primitive_desc(dnnl::matmul::desc(impl->a, impl->b, impl->c), attr, cpuEngine());
    impl->layout = PackedLayout{};
    impl->layout.nMajor = r.nMajor;
    impl->layout.K = impl->layout.kPadded = K;
    impl->layout.N = impl->layout.nPadded = N;
  }
  impl->scratchpad = pd.scratchpad_desc();
  impl->implementation = pd.impl_info_str();
  impl->prim = dnnl::matmul(pd);
  return impl;
}

using Key = std::tuple<Dtype, Dtype, int64_t, int64_t, int64_t, int64_t, bool, bool, bool>;
std::mutex gMutex;
std::map<Key, std::shared_ptr<const PackedProduct>> gProducts;

std::shared_ptr<const PackedProduct> cached(Dtype in, Dtype out, int64_t M, int64_t N, int64_t K, const Request& r) {
  const Key key{in, out, M, N, K, r.lda, r.plain, r.accumulate, r.nMajor};
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto found = gProducts.find(key);
    if (found != gProducts.end()) return found->second;
  }
  std::shared_ptr<const PackedProduct> product;
  try {
    product = std::make_shared<const PackedProduct>(create(in, out, M, N, K, r));
  } catch (const dnnl::error&) {
    product = nullptr;
  }
  std::lock_guard<std::mutex> lock(gMutex);
  return gProducts.emplace(key, product).first->second;
}

}  // namespace

PackedProduct::PackedProduct(std::shared_ptr<Impl> impl) : impl_(std::move(impl)), layout_(impl_->layout) {}

std::shared_ptr<const PackedProduct> PackedProduct::get(Dtype in, Dtype out, int64_t M, int64_t N, int64_t K) {
  return cached(in, out, M, N, K, Request{});
}

std::shared_ptr<const PackedProduct> PackedProduct::getPlain(Dtype in, Dtype out, int64_t M, int64_t N, int64_t K,
                                                             int64_t lda, bool accumulate, bool nMajor) {
  return cached(in, out, M, N, K, Request{lda, true, accumulate, nMajor});
}

bool PackedProduct::readsPlainRows(Dtype in) {
  // The kernels a processor has for a dtype do not change with the shape: one probe per dtype.
  const auto probe = [](Dtype t) {
    const auto p = get(t, t, 256, 256, 256);
    return p && !p->layout().blocked;
  };
  static const bool f32 = probe(Dtype::Float32), bf16 = probe(Dtype::BFloat16);
  return in == Dtype::BFloat16 ? bf16 : f32;
}

const char* PackedProduct::implementation() const { return impl_->implementation.c_str(); }

void PackedProduct::run(const void* A, const void* B, void* C) const {
  auto& eng = cpuEngine();
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, memory(impl_->a, eng, const_cast<void*>(A))},
                                       {DNNL_ARG_WEIGHTS, memory(impl_->b, eng, const_cast<void*>(B))},
                                       {DNNL_ARG_DST, memory(impl_->c, eng, C)}};
  if (impl_->scratchpad.get_size() > 0)
    args.emplace(DNNL_ARG_SCRATCHPAD, memory(impl_->scratchpad, eng, threadScratch(impl_->scratchpad.get_size())));
  auto& stream = threadStream();
  impl_->prim.execute(stream, args);
  stream.wait();
}

}  // namespace tensor::backend::detail
