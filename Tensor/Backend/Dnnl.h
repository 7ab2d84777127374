#pragma once
// Internal to the backend: the process's oneDNN engine, a stream per calling thread, and dtype mapping.
#include <dnnl.hpp>

#include <stdexcept>

#include "Tensor/Dtype.h"

namespace tensor::backend::detail {

dnnl::engine& cpuEngine();
dnnl::stream& threadStream();
// A scratch buffer of at least `bytes` owned by the calling thread (valid until its next call).
void* threadScratch(size_t bytes);
// Whether oneDNN multiplies bfloat16 operands on this processor (under its ISA cap) with a kernel
// of its own rather than not at all or through its reference loops. Asked once per process.
bool bf16Products();
// The same for convolutions.
bool bf16Convolutions();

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
