// One oneDNN engine for the process; streams are per thread because a stream is not meant to be
// shared by threads executing at the same time.
#include "Tensor/Backend/Dnnl.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Memory.h"

namespace tensor::backend {

namespace detail {
dnnl::engine& cpuEngine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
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
bool bf16Products() {
  static const bool available = [] {
    try {
      using dnnl::memory;
      const memory::desc a({64, 64}, memory::data_type::bf16, memory::format_tag::ab);
      const memory::desc b({64, 64}, memory::data_type::bf16, memory::format_tag::any);
      const memory::desc c({64, 64}, memory::data_type::f32, memory::format_tag::ab);
      const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, c), cpuEngine());
      return std::strncmp(pd.impl_info_str(), "ref", 3) != 0;
    } catch (const dnnl::error&) {
      return false;
    }
  }();
  return available;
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
  return c;
}

void releasePlans() {
  releaseGemmPlans();
  releaseConvPlans();
  // oneDNN keeps the primitives it made in a cache of its own as well.
  try {
    const int capacity = dnnl::get_primitive_cache_capacity();
    dnnl::set_primitive_cache_capacity(0);
    dnnl::set_primitive_cache_capacity(capacity);
  } catch (const dnnl::error&) {
  }
}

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
