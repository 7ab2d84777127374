#pragma once
// Internal to the backend: the process's oneDNN engine, a stream per calling thread, and dtype mapping.
#include <dnnl.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "Tensor/Dtype.h"

namespace tensor::backend::detail {

dnnl::engine& cpuEngine();
dnnl::stream& threadStream();
// A scratch buffer of at least `bytes` owned by the calling thread (valid until its next call).
void* threadScratch(size_t bytes);
// oneDNN does not come back from an allocation that fails while it builds a primitive (it goes on
// with the missing block and crashes), so a primitive is built only while the address space has
// room to spare: this throws memory::OutOfMemory when it has not. Call it before every build.
void requireRoomForPrimitive();
// A build that oneDNN itself reports as out of memory is that failure, not a missing kernel: it
// is thrown on as memory::OutOfMemory rather than taken as "no implementation".
void rethrowOutOfMemory(const dnnl::error& error);
// Whether oneDNN multiplies bfloat16 operands on this processor (under its ISA cap) with a kernel
// of its own rather than not at all or through its reference loops. Asked once per process.
bool bf16Products();
// The same for operands of type d (float32 always).
bool productsOf(Dtype d);
// The same for convolutions.
bool bf16Convolutions();
// Whether oneDNN's instruction set, under its cap, includes isa's features.
bool isaHas(dnnl::cpu_isa isa);
// Whether oneDNN's bf16 kernels run on the processor's own bf16 units (its ISA, under its cap, is
// avx512_core_bf16 or above) rather than emulating them.
bool bf16Units();
// Whether oneDNN multiplies in AMX tiles (its ISA, under its cap, is avx512_core_amx).
bool amxProducts();
// Whether ConvDesc::bf16Products rounds (see backend::bf16ConvolutionProducts()).
bool bf16ConvolutionProducts();
// Counts a primitive built for a product, a convolution or a weight reorder, whose build began at
// `started` (what primitivesCreated() reports). Call it once per primitive made.
enum class PrimitiveKind { Product, Convolution, Reorder };
void countPrimitive(PrimitiveKind kind, std::chrono::steady_clock::time_point started);
// Counts a weight reordered into a primitive's layout.
void countWeightReorder();

// What a plan (a primitive and what running it needs) is made for, as a list of integers: the
// kernel level that made it, OpenMP's thread count on the calling thread (oneDNN fixes a
// primitive's threads when it builds it), then what each kind of plan fixes, in its own order.
struct PlanKey {
  static constexpr int kMost = 48;
  int size = 0;
  int64_t values[kMost];

  PlanKey(int level, int threads) { add(level).add(threads); }
  PlanKey& add(int64_t v) {
    if (size == kMost) throw std::logic_error("backend: a plan's key holds at most 48 values");
    values[size++] = v;
    return *this;
  }
  bool operator==(const PlanKey& o) const { return size == o.size && std::equal(values, values + size, o.values); }
};

// The plans of one kind kept for what recurs. At most `capacity` are kept, the one used longest
// ago dropped first (a plan still running elsewhere lives on with its user). A null plan (no
// primitive for that key: the caller takes another road) is kept as well, so that it is not
// tried again. Compiled once, outside the kernel levels, whose keys keep their plans apart.
class PlanCache {
 public:
  using Plan = std::shared_ptr<const void>;
  explicit PlanCache(size_t capacity);
  ~PlanCache();
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;

  // The plan kept under key, else the one make() builds, then kept (or the one another thread
  // kept meanwhile). Nothing is kept when make() throws.
  Plan find(const PlanKey& key, const std::function<Plan()>& make);
  void clear();
  size_t size() const;
  size_t capacity() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process's plans of each kind: dense products, products of a blocked or tiled right
// operand (PackedProduct) and convolutions.
enum class PlanKind { Product, PackedProduct, Convolution };
PlanCache& plans(PlanKind kind);

// The plan of type T under key in the cache of `kind`, built by make() (a shared_ptr<T>) if none is kept.
template <class T, class Make>
std::shared_ptr<const T> cachedPlan(PlanKind kind, const PlanKey& key, Make&& make) {
  return std::static_pointer_cast<const T>(plans(kind).find(key, [&]() -> PlanCache::Plan { return make(); }));
}

// The size a primitive is made for where a size varies from call to call (a 1-d convolution's
// length, a product's rows): n rounded up to one of 8 sizes per octave (16, 18, ..., 30, 32, 36,
// ...), at most an eighth more, so that the sizes requests bring fall on few primitives.
inline int64_t primitiveStep(int64_t n) {
  return std::max<int64_t>(2, static_cast<int64_t>(std::bit_floor(static_cast<uint64_t>(n))) / 8);
}
inline int64_t primitiveSize(int64_t n) {
  const int64_t step = primitiveStep(n);
  return (n + step - 1) / step * step;
}
// The largest of those sizes that is at most n (n ≥ 1): where a size cannot be rounded up (a
// product's rows, which the caller's memory holds no more of), its leading part runs on that
// size's primitive and the rest, less than an eighth, on its own.
inline int64_t primitiveSizeBelow(int64_t n) {
  const int64_t step = primitiveStep(n);
  return n / step * step;
}

inline dnnl::memory::data_type dnnlType(Dtype d) {
  switch (d) {
    case Dtype::Float32:
      return dnnl::memory::data_type::f32;
    case Dtype::BFloat16:
      return dnnl::memory::data_type::bf16;
    case Dtype::Float16:
      return dnnl::memory::data_type::f16;
    default:
      throw std::invalid_argument("backend: unsupported dtype for a oneDNN primitive");
  }
}

}  // namespace tensor::backend::detail
