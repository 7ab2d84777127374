// Bulk float conversions shared by the kernels that compute in float32.
#include "Tensor/Backend/Lanes.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend::SV_LEVEL::detail {

namespace {
// Widens whole vectors first, then the remainder in one partial step; the lane width is fixed at
// compile time, with AVX-512 taking precedence over 256-bit lanes.
template <typename T>
void toFloatsT(const T* p, int64_t n, float* out) {
  int64_t i = 0;
#if defined(__AVX512F__)
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, load16<T>(p + i));
  // For n = 20 the loop stops at i = 16 and the mask covers the last 4 lanes, so out[20] onward
  // stays untouched.
  if (i < n) _mm512_mask_storeu_ps(out + i, tailMask(n - i), load16<T>(p + i, tailMask(n - i)));
  return;
#elif defined(TENSOR_BACKEND_LANES256)
  for (; i + 8 <= n; i += 8) Lanes256::store(out + i, Lanes256::load(p + i));
  if (i < n) Lanes256::store(out + i, Lanes256::load(p + i, n - i), n - i);
  return;
#endif
  // Reached only in builds with neither vector branch, where i is still 0 and this loop converts
  // everything.
  for (; i < n; ++i) out[i] = static_cast<float>(p[i]);
}
template <typename T>
void fromFloatsT(const float* in, int64_t n, T* p) {
  int64_t i = 0;
#if defined(__AVX512F__)
  for (; i + 16 <= n; i += 16) store16<T>(p + i, _mm512_loadu_ps(in + i));
  // The masked load reads nothing beyond in[n - 1] and zeroes the unused lanes.
  if (i < n) store16<T>(p + i, _mm512_maskz_loadu_ps(tailMask(n - i), in + i), tailMask(n - i));
  return;
#elif defined(TENSOR_BACKEND_LANES256)
  for (; i + 8 <= n; i += 8) Lanes256::store(p + i, Lanes256::load(in + i));
  if (i < n) Lanes256::store(p + i, Lanes256::load(in + i, n - i), n - i);
  return;
#endif
  for (; i < n; ++i) p[i] = T(in[i]);
}
}  // namespace

void toFloats(Dtype d, const void* p, int64_t n, float* out) {
  switch (d) {
    case Dtype::BFloat16:
      toFloatsT(static_cast<const bfloat16_t*>(p), n, out);
      break;
    case Dtype::Float16:
      toFloatsT(static_cast<const float16_t*>(p), n, out);
      break;
    default:
      // Every other dtype is copied as 4-byte elements, so p must hold float32 here.
      std::memcpy(out, p, static_cast<size_t>(n) * 4);
      break;
  }
}

// Writes must end at n elements: convRows tasks store neighbouring channel groups of one output
// row in parallel.
void fromFloats(Dtype d, const float* in, int64_t n, void* p) {
  switch (d) {
    case Dtype::BFloat16:
      fromFloatsT(in, n, static_cast<bfloat16_t*>(p));
      break;
    case Dtype::Float16:
      fromFloatsT(in, n, static_cast<float16_t*>(p));
      break;
    default:
      std::memcpy(p, in, static_cast<size_t>(n) * 4);
      break;
  }
}

}  // namespace tensor::backend::SV_LEVEL::detail
