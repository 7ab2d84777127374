// One oneDNN engine for the process; streams are per thread because a stream is not meant to be
// shared by threads executing at the same time.
#include "Tensor/Backend/Dnnl.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Memory.h"

namespace tensor::backend {

namespace detail {
dnnl::engine& cpuEngine() {
  static dnnl::engine engine = [] {
    // The plans are kept in the bounded caches below; oneDNN's own cache would keep every
    // primitive they drop as well, up to 1024 of them.
    try {
      dnnl::set_primitive_cache_capacity(0);
    } catch (const dnnl::error&) {
    }
    return dnnl::engine(dnnl::engine::kind::cpu, 0);
  }();
  return engine;
}
dnnl::stream& threadStream() {
  thread_local dnnl::stream stream(cpuEngine());
  return stream;
}
void* threadScratch(size_t bytes) {
  // Up to kKept bytes stay for the thread's next primitive; a larger scratchpad is held only until a
  // call that needs less, so that one long convolution's does not stay with the thread for good.
  constexpr size_t kKept = size_t{16} << 20;
  thread_local std::vector<unsigned char> buffer;
  if (buffer.size() > std::max(bytes, kKept)) std::vector<unsigned char>().swap(buffer);
  if (buffer.size() < bytes) buffer.resize(bytes);
  return buffer.data();
}
void requireRoomForPrimitive() {
  if (!memory::findSpareRoom()) throw memory::OutOfMemory("no room to build a oneDNN primitive", memory::activeMemory());
}
void rethrowOutOfMemory(const dnnl::error& error) {
  if (error.status == dnnl_out_of_memory)
    throw memory::OutOfMemory("oneDNN could not build a primitive", memory::activeMemory());
}
namespace {
bool probeProducts(dnnl::memory::data_type t) {
  try {
    using dnnl::memory;
    const memory::desc a({64, 64}, t, memory::format_tag::ab);
    const memory::desc b({64, 64}, t, memory::format_tag::any);
    const memory::desc c({64, 64}, memory::data_type::f32, memory::format_tag::ab);
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, c), cpuEngine());
    return std::strncmp(pd.impl_info_str(), "ref", 3) != 0;
  } catch (const dnnl::error&) {
    return false;
  }
}
}  // namespace
bool bf16Products() {
  static const bool available = probeProducts(dnnl::memory::data_type::bf16);
  return available;
}
bool productsOf(Dtype d) {
  static const bool f16 = probeProducts(dnnl::memory::data_type::f16);
  return d == Dtype::Float32 || (d == Dtype::BFloat16 ? bf16Products() : f16);
}
bool bf16Convolutions() {
  static const bool available = [] {
    try {
      using dnnl::memory;
      const memory::desc src({1, 32, 8, 8}, memory::data_type::bf16, memory::format_tag::nhwc);
      const memory::desc w({32, 32, 3, 3}, memory::data_type::bf16, memory::format_tag::any);
      const dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                 dnnl::algorithm::convolution_direct, src, w, src, {1, 1}, {1, 1},
                                                 {1, 1});
      const dnnl::convolution_forward::primitive_desc pd(desc, cpuEngine());
      return std::strncmp(pd.impl_info_str(), "ref", 3) != 0;
    } catch (const dnnl::error&) {
      return false;
    }
  }();
  return available;
}

bool isaHas(dnnl::cpu_isa isa) {
  // The ISAs are sets of features, each one's bits holding those of the ones it extends.
  static const auto effective = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  return (effective & static_cast<unsigned>(isa)) == static_cast<unsigned>(isa);
}
bool bf16Units() { return isaHas(dnnl::cpu_isa::avx512_core_bf16); }
bool amxProducts() { return isaHas(dnnl::cpu_isa::avx512_core_amx); }
bool bf16ConvolutionProducts() { return amxProducts() && bf16Convolutions(); }

namespace {
// A product's plan holds some 80 kB, a convolution's 0.3 to 1.5 MB (its generated kernels and
// their tables): far fewer of those are kept.
constexpr size_t kProductsKept = 512, kPackedKept = 512, kConvolutionsKept = 96;
}  // namespace

// The plans in the order they were last used, the most recent first, and where each key's is.
struct PlanCache::State {
  // A member of the class (not of the anonymous namespace), as the class's fields use it.
  struct PlanKeyHash {
    size_t operator()(const PlanKey& k) const {
      uint64_t h = 1469598103934665603ull;
      for (int i = 0; i < k.size; ++i) h = (h ^ static_cast<uint64_t>(k.values[i])) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };
  using Entry = std::pair<PlanKey, Plan>;
  mutable std::mutex mutex;
  size_t capacity;
  std::list<Entry> order;
  std::unordered_map<PlanKey, std::list<Entry>::iterator, PlanKeyHash> where;
};

PlanCache::PlanCache(size_t capacity) : state_(std::make_unique<State>()) { state_->capacity = std::max<size_t>(1, capacity); }
PlanCache::~PlanCache() = default;

PlanCache::Plan PlanCache::find(const PlanKey& key, const std::function<Plan()>& make) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.where.find(key);
    if (it != s.where.end()) {
      s.order.splice(s.order.begin(), s.order, it->second);
      return it->second->second;
    }
  }
  // Built outside the lock: a build takes milliseconds, and other shapes' plans are wanted meanwhile.
  Plan plan = make();
  std::list<State::Entry> dropped;  // destroyed after the lock is let go
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.where.find(key);
  if (it != s.where.end()) {
    s.order.splice(s.order.begin(), s.order, it->second);
    return it->second->second;
  }
  s.order.emplace_front(key, plan);
  s.where.emplace(key, s.order.begin());
  while (s.order.size() > s.capacity) {
    s.where.erase(s.order.back().first);
    dropped.splice(dropped.begin(), s.order, std::prev(s.order.end()));
  }
  return plan;
}

void PlanCache::clear() {
  State& s = *state_;
  std::list<State::Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.where.clear();
    dropped.swap(s.order);
  }
}

size_t PlanCache::size() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->order.size();
}

size_t PlanCache::capacity() const { return state_->capacity; }

PlanCache& plans(PlanKind kind) {
  // Each far above what one road uses over and over (klein's generation at 1024x1024 builds 81
  // products, text encoding and steps together, and 14 convolutions for its decode; 2-d
  // convolutions are made for their size, some 14 for each image size a VAE decodes), so that no
  // road builds again in its steady state.
  static PlanCache products(kProductsKept), packed(kPackedKept), convolutions(kConvolutionsKept);
  switch (kind) {
    case PlanKind::Product:
      return products;
    case PlanKind::PackedProduct:
      return packed;
    case PlanKind::Convolution:
      break;
  }
  return convolutions;
}

namespace {
std::atomic<int64_t> gProducts{0}, gConvolutions{0}, gReorders{0}, gBuildNanoseconds{0}, gWeightsReordered{0};
}  // namespace

void countPrimitive(PrimitiveKind kind, std::chrono::steady_clock::time_point started) {
  const auto took = std::chrono::steady_clock::now() - started;
  switch (kind) {
    case PrimitiveKind::Product:
      ++gProducts;
      break;
    case PrimitiveKind::Convolution:
      ++gConvolutions;
      break;
    case PrimitiveKind::Reorder:
      ++gReorders;
      break;
  }
  gBuildNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
}
void countWeightReorder() { ++gWeightsReordered; }
}  // namespace detail

PrimitiveCounts primitivesCreated() {
  PrimitiveCounts c;
  c.products = detail::gProducts.load();
  c.convolutions = detail::gConvolutions.load();
  c.reorders = detail::gReorders.load();
  c.seconds = static_cast<double>(detail::gBuildNanoseconds.load()) * 1e-9;
  c.weightsReordered = detail::gWeightsReordered.load();
  c.plansKept = static_cast<int64_t>(detail::plans(detail::PlanKind::Product).size() +
                                     detail::plans(detail::PlanKind::PackedProduct).size() +
                                     detail::plans(detail::PlanKind::Convolution).size());
  return c;
}

void releasePlans() {
  releaseGemmPlans();
  releaseConvPlans();
}

bool bf16ConvolutionProducts() { return detail::bf16ConvolutionProducts(); }

const char* isaName() {
  switch (dnnl::get_effective_cpu_isa()) {
    case dnnl::cpu_isa::sse41:
      return "sse41";
    case dnnl::cpu_isa::avx:
      return "avx";
    case dnnl::cpu_isa::avx2:
      return "avx2";
    case dnnl::cpu_isa::avx2_vnni:
      return "avx2_vnni";
    case dnnl::cpu_isa::avx512_core:
      return "avx512_core";
    case dnnl::cpu_isa::avx512_core_vnni:
      return "avx512_core_vnni";
    case dnnl::cpu_isa::avx512_core_bf16:
      return "avx512_core_bf16";
    case dnnl::cpu_isa::avx512_core_amx:
      return "avx512_core_amx";
    default:
      return "generic";
  }
}

}  // namespace tensor::backend
