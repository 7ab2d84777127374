#pragma once
// Internal to the backend: products whose right operand the caller writes straight into the blocked
// layout that oneDNN's kernel for the shape reads, so oneDNN skips its own copy of that operand.
// The layout is asked of oneDNN at run time (it differs between instruction sets); layouts this
// code does not know fall back to plain rows, which oneDNN then copies itself.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Tensor/Dtype.h"

namespace tensor::backend::detail {

// Where element (k, n) of a K×N right operand lives. Blocked: columns in blocks of nBlock, each
// block holding the (padded) K rows in blocks of kBlock, inside which runs of kInner consecutive k
// of one column sit together (2 for bf16 pairs, 1 for float32). Plain: row n holds W[n][0..K)
// (nMajor) or row k holds W[0..N)[k]. Padding (up to kPadded, nPadded) must be zero.
struct PackedLayout {
  bool blocked = false;
  bool nMajor = true;
  int64_t K = 0, N = 0;
  int64_t nBlock = 1, kBlock = 1, kInner = 1;
  int64_t kPadded = 0, nPadded = 0;

  int64_t elements() const { return kPadded * nPadded; }
  bool operator==(const PackedLayout&) const = default;
  int64_t offset(int64_t k, int64_t n) const {
    if (!blocked) return nMajor ? n * K + k : k * N + n;
    return (n / nBlock) * kPadded * nBlock + (k / kBlock) * kBlock * nBlock + (k % kBlock) / kInner * nBlock * kInner +
           (n % nBlock) * kInner + k % kInner;
  }
};

class PackedProduct {
 public:
  // C [M, N] (dtype `out`) = A [M, K] · B, where A and B have dtype `in` (float32 or bfloat16), B is
  // laid out as layout() says and C is packed rows. A is packed rows too where oneDNN's kernel reads
  // a blocked B (its blocked kernels take no row strides); the kernels of plain rows take A's rows
  // `lda` elements apart, add C's old values to the product when `accumulate`, and read B in the
  // plain order `nMajor` asks for. Cached per signature; null when oneDNN has no product for it.
  static std::shared_ptr<const PackedProduct> get(Dtype in, Dtype out, int64_t M, int64_t N, int64_t K);
  static std::shared_ptr<const PackedProduct> getPlain(Dtype in, Dtype out, int64_t M, int64_t N, int64_t K,
                                                       int64_t lda, bool accumulate, bool nMajor);
  // Whether oneDNN's products of `in` read their right operand as plain rows on this processor, so
  // that a caller may cut K and use getPlain (asked once per dtype).
  static bool readsPlainRows(Dtype in);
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

}  // namespace tensor::backend::detail
