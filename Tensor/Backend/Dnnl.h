#pragma once
// Internal to the backend: the process's oneDNN engine, a stream per calling thread, and dtype mapping.
#include <dnnl.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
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
// The same for convolutions.
bool bf16Convolutions();
// Counts a primitive built for a product, a convolution or a weight reorder, whose build began at
// `started` (what primitivesCreated() reports). Call it once per primitive made.
enum class PrimitiveKind { Product, Convolution, Reorder };
void countPrimitive(PrimitiveKind kind, std::chrono::steady_clock::time_point started);
// Counts a weight reordered into a primitive's layout.
void countWeightReorder();

// The size a primitive is made for where a size varies from call to call (a 1-d convolution's
// length, a product's rows): n rounded up to one of 8 sizes per octave (16, 18, ..., 30, 32, 36,
// ...), at most an eighth more, so that the sizes requests bring fall on few primitives.
inline int64_t primitiveSize(int64_t n) {
  const int64_t step = std::max<int64_t>(2, static_cast<int64_t>(std::bit_floor(static_cast<uint64_t>(n))) / 8);
  return (n + step - 1) / step * step;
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
