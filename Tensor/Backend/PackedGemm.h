#pragma once
// Internal to the backend: products whose right operand the caller writes straight into the blocked
// layout that oneDNN's kernel for the shape reads, so oneDNN skips its own copy of that operand.
// The layout is asked of oneDNN at run time (it differs between instruction sets); layouts this
// code does not know fall back to plain rows, which oneDNN then copies itself.
#include "Tensor/Backend/Level.h"  // compiled once per level
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Tensor/Dtype.h"

namespace tensor::backend::SV_LEVEL::detail {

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
  // plain order `nMajor` asks for; one primitive serves plain rows of every size where oneDNN
  // allows (its runtime dimensions). Cached per signature; null when oneDNN has no product for it.
  static std::shared_ptr<const PackedProduct> get(Dtype in, Dtype out, int64_t M, int64_t N, int64_t K);
  static std::shared_ptr<const PackedProduct> getPlain(Dtype in, Dtype out, int64_t M, int64_t N, int64_t K,
                                                       int64_t lda, bool accumulate, bool nMajor);
  // Whether oneDNN's products of `in` read their right operand as plain rows on this processor, so
  // that a caller may cut K and use getPlain (asked once per dtype).
  static bool readsPlainRows(Dtype in);
  const PackedLayout& layout() const { return layout_; }
  // oneDNN's name for the implementation it picked (for reports).
  const char* implementation() const;
  // Runs M rows (as asked of get or getPlain) on the calling thread's stream; called inside a
  // parallel region it runs on that thread only.
  void run(int64_t M, const void* A, const void* B, void* C) const;

  struct Impl;
  explicit PackedProduct(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
  PackedLayout layout_;
  int64_t lda_ = 0;  // A's row stride where the primitive takes it at each call
};

// Drops the cached products (made again at their next use).
void releasePackedProducts();

// A right operand W (K × N) that a product expands a tile at a time (quantized codes, or bf16/f16
// widened to float32) instead of reading it whole.
struct ExpandedOperand {
  int64_t N = 0, K = 0;
  bool nMajor = true;  // plain tiles hold rows of W [N, K] (true) or of W [K, N]
  int64_t unit = 64;   // tiles start at multiples of this many columns
  // Writes columns [n0, n0 + layout.N) of rows [k0, k0 + layout.K) at layout.offset(k - k0, n - n0)
  // in the tile's dtype; k0 is 0 or a multiple of 128.
  std::function<void(int64_t n0, int64_t k0, const PackedLayout& layout, void* tile)> expand;
};

// out [M, N] (outType, rows ldo apart) = x [M, K] (dtype `in`, packed rows) · W where oneDNN's
// products of `in` read plain rows (PackedProduct::readsPlainRows). oneDNN copies both operands
// into its own blocks at every call there, which on 64-column tiles took a third of the product's
// time (one core, K = 4096: 0.6-0.7 of the dense rate, 0.85-0.9 on 512 × 512), so tasks are up to
// 512 rows × 512 columns of the output, their columns expanded a part of K of at most 2 MiB at a
// time whose products add into a float32 result; there are at least 48 tasks where rows of 128
// allow it (dynamic scheduling evens out tasks that do not divide by the threads). The partition
// depends on the shape alone, so results do not depend on the thread count.
void plainTiledProduct(Dtype in, int64_t M, const void* x, const ExpandedOperand& w, Dtype outType, void* out,
                       int64_t ldo);

// x [rows, K] (rows ld apart) of dtype d widened to packed float32 rows on every thread, in a
// buffer the calling thread keeps for its next product (a fresh one costs a page fault per 4 KiB,
// which took as long as a product) and which stays valid until then.
const float* widenedRows(Dtype d, int64_t rows, int64_t K, int64_t ld, const void* x);
// The same rounded to packed bfloat16 rows (d float32 or float16), in a buffer of its own.
const void* narrowedRows(Dtype d, int64_t rows, int64_t K, const void* x);

}  // namespace tensor::backend::SV_LEVEL::detail
