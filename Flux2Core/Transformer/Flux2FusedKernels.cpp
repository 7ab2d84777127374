#include "Flux2Core/Transformer/Flux2FusedKernels.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Tensor/Backend/Threads.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace flux2 {
namespace {

using tensor::Array;
using tensor::Dtype;

std::atomic<bool>& disabledFlag() {
  static std::atomic<bool> flag = [] {
    const char* value = std::getenv("FLUX2_DISABLE_FUSED_KERNELS");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return flag;
}

template <typename T>
Array rotate(const Array& x, const Array& cosTable, const Array& sinTable, int64_t B, int64_t H, int64_t S, int64_t D,
             int64_t rotaryBatchStride) {
  const T* in = x.data<T>();
  const float* c = cosTable.data<float>();
  const float* s = sinTable.data<float>();
  // Not cleared: the rotating threads write it first, so there is no zeroing pass on the calling
  // thread, and the allocator gives a large block 2 MiB pages (a step rotates about 1.4 GB of
  // queries and keys; in 4 KiB pages that was a third of a million faults per step).
  void* block = nullptr;
  Array result = Array::uninitialized(x.shape(), x.dtype(), &block);
  T* o = static_cast<T*>(block);
  const int64_t half = D / 2;
  // One row = one (batch, head, position); the table row is shared by every head.
  // On the library's threads, which were started with the engine, in parts of at least 64 Ki values.
  const int64_t rowsPerPart = std::max<int64_t>(1, ((int64_t(1) << 16) + D - 1) / D);
  tensor::backend::parallelFor(B * H * S, rowsPerPart, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      int64_t pos = r % S;
      int64_t b = r / (H * S);
      const float* cr = c + (pos + b * rotaryBatchStride) * D;
      const float* sr = s + (pos + b * rotaryBatchStride) * D;
      const T* xr = in + r * D;
      T* orow = o + r * D;
      for (int64_t dp = 0; dp < half; ++dp) {
        float cv = cr[2 * dp];
        float sv = sr[2 * dp];
        float x0 = static_cast<float>(xr[2 * dp]);
        float x1 = static_cast<float>(xr[2 * dp + 1]);
        orow[2 * dp] = static_cast<T>(x0 * cv - x1 * sv);
        orow[2 * dp + 1] = static_cast<T>(x1 * cv + x0 * sv);
      }
    }
  });
  return result;
}

std::vector<Array> ropeKernel(const std::vector<Array>& inputs) {
  const Array& x = inputs[0];
  int64_t B = inputs[3].item<int32_t>();
  int64_t H = inputs[4].item<int32_t>();
  int64_t S = inputs[5].item<int32_t>();
  int64_t D = inputs[6].item<int32_t>();
  int64_t stride = inputs[7].item<int32_t>();
  switch (x.dtype()) {
    case Dtype::Float32:
      return {rotate<float>(x, inputs[1], inputs[2], B, H, S, D, stride)};
    case Dtype::BFloat16:
      return {rotate<tensor::bfloat16_t>(x, inputs[1], inputs[2], B, H, S, D, stride)};
    case Dtype::Float16:
      return {rotate<tensor::float16_t>(x, inputs[1], inputs[2], B, H, S, D, stride)};
    default:
      throw tensor::TensorError("flux2_apply_rope_bhsd: unsupported element type");
  }
}

void ensureRopeKernel() {
  static std::once_flag once;
  std::call_once(once, [] { tensor::fast::registerKernel(Flux2FusedKernels::ropeKernelName, ropeKernel); });
}

bool isKernelDtype(Dtype d) { return d == Dtype::Float16 || d == Dtype::Float32 || d == Dtype::BFloat16; }

}  // namespace

bool Flux2FusedKernels::disabled() { return disabledFlag().load(); }

void Flux2FusedKernels::setDisabled(bool value) { disabledFlag().store(value); }

bool Flux2FusedKernels::isRopeKernelAvailable(Dtype xDtype, int xNdim, int cosNdim, int sinNdim) {
  // The kernel runs on the CPU, the only device here.
  return isKernelDtype(xDtype) && xNdim == 4 && (cosNdim == 2 || cosNdim == 3) && sinNdim == cosNdim;
}

std::optional<Array> Flux2FusedKernels::applyRotaryEmb(const Array& x, const Array& cos, const Array& sin) {
  if (disabled()) return std::nullopt;
  // The kernel has no backward pass: arrays being differentiated take the plain path.
  if (tensor::isTraced(x) || tensor::isTraced(cos) || tensor::isTraced(sin)) return std::nullopt;
  if (!isKernelDtype(x.dtype()) || cos.dtype() != Dtype::Float32 || sin.dtype() != Dtype::Float32) {
    return std::nullopt;
  }
  if (x.ndim() != 4 || (cos.ndim() != 2 && cos.ndim() != 3) || sin.ndim() != cos.ndim()) return std::nullopt;
  int64_t B = x.shape(0), H = x.shape(1), S = x.shape(2), D = x.shape(3);
  if (D % 2 != 0 || cos.shape() != sin.shape()) return std::nullopt;
  int64_t rotaryBatchStride = 0;
  if (cos.ndim() == 2) {
    if (cos.shape(0) != S || cos.shape(1) != D) return std::nullopt;
  } else {
    if (cos.shape(0) != B || cos.shape(1) != S || cos.shape(2) != D) return std::nullopt;
    rotaryBatchStride = S;
  }
  // The sizes travel as 32-bit integers; larger arrays take the plain path.
  const int64_t limit = INT32_MAX;
  if (B > limit || H > limit || S > limit || D > limit || B * S > limit) return std::nullopt;
  ensureRopeKernel();
  auto i32 = [](int64_t v) { return Array::scalar(static_cast<double>(v), tensor::int32); };
  std::vector<Array> inputs = {x, cos, sin, i32(B), i32(H), i32(S), i32(D), i32(rotaryBatchStride)};
  return tensor::fast::callKernel(ropeKernelName, inputs, {{x.shape(), x.dtype()}})[0];
}

}  // namespace flux2
