// Products with a right operand in oneDNN's own blocked layout, created once per signature.
#include "Tensor/Backend/PackedGemm.h"

#include <omp.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

#include "Tensor/Backend/Dnnl.h"
#include "Tensor/Backend/Threads.h"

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

std::shared_ptr<PackedProduct::Impl> create(Dtype in, Dtype out, int64_t M, int64_t N, int64_t K) {
  auto impl = std::make_shared<PackedProduct::Impl>();
  const auto it = dnnlType(in), ot = dnnlType(out);
  impl->a = memory::desc({M, K}, it, {K, 1});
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
  const memory::desc any({K, N}, it, memory::format_tag::any);
  dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(impl->a, any, impl->c), attr, cpuEngine());
  if (readLayout(pd.weights_desc(), K, N, in == Dtype::Float32 ? 4 : 2, impl->layout)) {
    impl->b = pd.weights_desc();
  } else {
    // Plain rows of the transposed weight; oneDNN copies it into its layout itself.
    impl->b = memory::desc({K, N}, it, {1, K});
    pd = dnnl::matmul::primitive_desc(dnnl::matmul::desc(impl->a, impl->b, impl->c), attr, cpuEngine());
    impl->layout = PackedLayout{};
    impl->layout.K = impl->layout.kPadded = K;
    impl->layout.N = impl->layout.nPadded = N;
  }
  impl->scratchpad = pd.scratchpad_desc();
  impl->implementation = pd.impl_info_str();
  impl->prim = dnnl::matmul(pd);
  return impl;
}

// The last member is OpenMP's thread count on the calling thread (one inside our regions), which
// oneDNN fixes when it creates a primitive.
using Key = std::tuple<Dtype, Dtype, int64_t, int64_t, int64_t, int>;
std::mutex gMutex;
std::map<Key, std::shared_ptr<const PackedProduct>> gProducts;

}  // namespace

PackedProduct::PackedProduct(std::shared_ptr<Impl> impl) : impl_(std::move(impl)), layout_(impl_->layout) {}

std::shared_ptr<const PackedProduct> PackedProduct::get(Dtype in, Dtype out, int64_t M, int64_t N, int64_t K) {
  const Key key{in, out, M, N, K, omp_get_max_threads()};
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto found = gProducts.find(key);
    if (found != gProducts.end()) return found->second;
  }
  std::shared_ptr<const PackedProduct> product;
  try {
    product = std::make_shared<const PackedProduct>(create(in, out, M, N, K));
  } catch (const dnnl::error&) {
    product = nullptr;
  }
  std::lock_guard<std::mutex> lock(gMutex);
  return gProducts.emplace(key, product).first->second;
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
  releaseSpinningWorkers();
  impl_->prim.execute(stream, args);
  stream.wait();
}

}  // namespace tensor::backend::detail
