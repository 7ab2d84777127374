#pragma once
// Internal to the backend: products whose right operand the caller writes straight into the blocked
// layout that oneDNN's kernel for the shape reads, so oneDNN skips its own copy of that operand.
// The layout is asked of oneDNN at run time (it differs between instruction sets); layouts this
// code does not know fall back to plain rows, which oneDNN then copies itself.
#include "Tensor/Backend/Level.h"  // compiled once per level
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Tensor/Dtype.h"

namespace tensor::backend::SV_LEVEL::detail {

// Where element (k, n) of a K×N right operand lives. Blocked: columns in blocks of nBlock, each
// block holding the (padded) K rows in blocks of kBlock, inside which runs of kInner consecutive k
// of one column sit together (2 for bf16 pairs, 1 for float32). Plain: row n holds W[n][0..K).
// Padding (up to kPadded, nPadded) must be zero.
struct PackedLayout {
  bool blocked = false;
  int64_t K = 0, N = 0;
  int64_t nBlock = 1, kBlock = 1, kInner = 1;
  int64_t kPadded = 0, nPadded = 0;

  int64_t elements() const { return kPadded * nPadded; }
  bool operator==(const PackedLayout&) const = default;
  int64_t offset(int64_t k, int64_t n) const {
    if (!blocked) return n * K + k;
    return (n / nBlock) * kPadded * nBlock + (k / kBlock) * kBlock * nBlock + (k % kBlock) / kInner * nBlock * kInner +
           (n % nBlock) * kInner + k % kInner;
  }
};

class PackedProduct {
 public:
  // C [M, N] (dtype `out`) = A [M, K] · B, where A and B have dtype `in` (float32 or bfloat16), B is
  // laid out as layout() says and A and C are packed rows (oneDNN's blocked kernels take no row
  // strides). Cached per signature; null when oneDNN has no product for it.
  static std::shared_ptr<const PackedProduct> get(Dtype in, Dtype out, int64_t M, int64_t N, int64_t K);
  const PackedLayout& layout() const { return layout_; }
  // oneDNN's name for the implementation it picked (for reports).
  const char* implementation() const;
  // Runs on the calling thread's stream; called inside a parallel region it runs on that thread only.
  void run(const void* A, const void* B, void* C) const;

  struct Impl;
  explicit PackedProduct(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
  PackedLayout layout_;
};

}  // namespace tensor::backend::SV_LEVEL::detail
