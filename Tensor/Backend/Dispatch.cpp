// The kernels' entry points: each calls the function of the process's kernel level, whose table is
// chosen once, at the first call, from the processor and SV_CPU_ISA.
#include "Tensor/Backend/Dispatch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tensor::backend {

namespace avx2 {
// Routes the backend's public kernel calls through a table of function pointers belonging to one
// kernel level. The first call that needs the table works out the level and publishes the table in
// an atomic pointer; later calls load that pointer and forward their arguments unchanged. A second
// atomic holds the matching level for reporting, and useLevel can replace both while the process
// runs. Few-row forms are looked up separately, by the caller's level instead of the active one.
// Because the level is chosen lazily, an invalid SV_CPU_ISA surfaces as std::invalid_argument from
// whichever call comes first.
const KernelTable& kernelTable();
}
namespace avx512 {
const KernelTable& kernelTable();
}
namespace avx512_bf16 {
const KernelTable& kernelTable();
}

namespace {

// Does no check against the processor, so callers must pass a level already known to be within
// chosenLevel(). Any value other than the two AVX-512 cases ends at the avx2 table.
const KernelTable& tableOf(KernelLevel level) {
  switch (level) {
    case KernelLevel::Avx512Bf16:
      return avx512_bf16::kernelTable();
    case KernelLevel::Avx512:
      return avx512::kernelTable();
    case KernelLevel::Avx2:
      break;
  }
  return avx2::kernelTable();
}

// Set once from the chosen level, or by useLevel; read by every call.
std::atomic<const KernelTable*> gActive{nullptr};
// The initial Avx2 is only a placeholder: activeLevel() runs kernels() before reading it, so the
// chosen level has been stored by then.
std::atomic<KernelLevel> gActiveLevel{KernelLevel::Avx2};

// After the first call this costs one acquire load. Threads racing through the first call all
// compute the same level, and the exchange lets just one of them install its table.
const KernelTable& kernels() {
  if (const KernelTable* table = gActive.load(std::memory_order_acquire)) return *table;
  const KernelLevel level = chosenLevel();
  const KernelTable* expected = nullptr;
  // Stored before the table is published, so that a thread which sees the table through its
  // acquire load also sees the level.
  gActiveLevel.store(level, std::memory_order_relaxed);
  gActive.compare_exchange_strong(expected, &tableOf(level), std::memory_order_acq_rel);
  // Loaded again because the exchange fails when another thread has installed a table meanwhile,
  // and that one must be used.
  return *gActive.load(std::memory_order_acquire);
}

}  // namespace

// Relies on the levels being ordered from narrowest to widest. With best Avx512Bf16 and cap "avx2"
// the result is Avx2; with best Avx2 and cap "avx512" it stays Avx2, so a cap never raises the
// level.
KernelLevel cappedLevel(KernelLevel best, const char* cap) {
  KernelLevel limit;
  if (!parseLevelCap(cap, limit))
    throw std::invalid_argument(std::string("SV_CPU_ISA must be avx2, avx512, avx512_bf16 or native, not \"") + cap +
                                "\"");
  return limit < best ? limit : best;
}

KernelLevel chosenLevel() {
  // The environment is read during this one initialization, and later changes to it have no
  // effect. If cappedLevel throws, the static stays uninitialized and the next call tries again.
  static const KernelLevel level = cappedLevel(processorLevel(), std::getenv("SV_CPU_ISA"));
  return level;
}

KernelLevel activeLevel() {
  kernels();
  return gActiveLevel.load(std::memory_order_relaxed);
}

// With a chosen level of Avx512, asking for Avx2 or Avx512 gives a table and asking for Avx512Bf16
// gives null.
const KernelTable* levelTable(KernelLevel level) { return level <= chosenLevel() ? &tableOf(level) : nullptr; }

void useLevel(KernelLevel level) {
  if (level > chosenLevel())
    throw std::invalid_argument(std::string("useLevel: this process runs at most at ") + levelName(chosenLevel()));
  // Forces the first-call setup to finish now; otherwise a later first call to kernels() would
  // store the chosen level over the one set here.
  kernels();
  gActiveLevel.store(level, std::memory_order_relaxed);
  // The release store pairs with the acquire load in kernels(). Calls already running keep the
  // table they loaded; only later loads see the new one.
  gActive.store(&tableOf(level), std::memory_order_release);
}

// Depends on the caller's level, not the active one, so useLevel does not alter what a given
// caller gets.
const RowForms& rowForm(RowKernel kernel, int64_t rows, KernelLevel caller) {
  // Looked up once per process: the choice for this processor never changes.
  using Choices = std::array<std::array<std::array<KernelLevel, kFormRows>, kKernelLevels>, kRowKernels>;
  // Filled for every kernel, caller level and row count at once, so later calls only index it. Row
  // counts start at 1, hence the r - 1 in the last index.
  static const Choices choices = [] {
    Choices c{};
    for (int k = 0; k < kRowKernels; ++k)
      for (int l = 0; l < kKernelLevels; ++l)
        for (int64_t r = 1; r <= kFormRows; ++r)
          c[size_t(k)][size_t(l)][size_t(r - 1)] =
              formLevel(processorModel(), static_cast<RowKernel>(k), r, static_cast<KernelLevel>(l));
    return c;
  }();
  // Keeps the index inside the array: 0 rows uses the entry for 1, and 20 rows the entry for 8.
  const int64_t r = std::clamp<int64_t>(rows, 1, kFormRows);
  return tableOf(choices[size_t(kernel)][size_t(caller)][size_t(r - 1)]).rows;
}

const char* kernelLevel() { return levelName(activeLevel()); }

// Defaulted out of line, so these members are compiled here instead of inline wherever a ConvDesc
// is used.
ConvDesc::ConvDesc() = default;
ConvDesc::ConvDesc(const ConvDesc&) = default;
ConvDesc::ConvDesc(ConvDesc&&) noexcept = default;
ConvDesc& ConvDesc::operator=(const ConvDesc&) = default;
ConvDesc& ConvDesc::operator=(ConvDesc&&) noexcept = default;
ConvDesc::~ConvDesc() = default;

void gemm(const GemmDesc& d, const void* A, const void* B, void* C, const void* bias) {
  kernels().gemm(d, A, B, C, bias);
}

std::vector<int64_t> convOutputSize(const ConvDesc& d, const std::vector<int64_t>& outputPadding) {
  return kernels().convOutputSize(d, outputPadding);
}

void conv(const ConvDesc& d, const void* input, const void* weight, void* output,
          const std::shared_ptr<const void>& weightOwner) {
  kernels().conv(d, input, weight, output, weightOwner);
}

void quantizeRows(const QuantSpec& q, Dtype dtype, int64_t rows, int64_t K, const void* w, uint32_t* packed,
                  void* scales, void* biases) {
  kernels().quantizeRows(q, dtype, rows, K, w, packed, scales, biases);
}

void dequantizeRows(const QuantSpec& q, Dtype dtype, int64_t rows, int64_t K, const uint32_t* packed,
                    const void* scales, const void* biases, void* out) {
  kernels().dequantizeRows(q, dtype, rows, K, packed, scales, biases, out);
}

void quantizedMatmul(const QuantSpec& q, Dtype dtype, bool transpose, int64_t M, int64_t N, int64_t K, const void* x,
                     const uint32_t* packed, const void* scales, const void* biases, void* out,
                     QuantizedInput input) {
  kernels().quantizedMatmul(q, dtype, transpose, M, N, K, x, packed, scales, biases, out, input);
}

void attention(const AttentionDesc& d, const void* q, const void* k, const void* v, void* out) {
  kernels().attention(d, q, k, v, out);
}

void attentionFew(const AttentionDesc& d, const void* q, const std::vector<AttentionPiece>& keys,
                  const std::vector<AttentionPiece>& values, void* out) {
  kernels().attentionFew(d, q, keys, values, out);
}

void cachedAttention(const CachedAttentionDesc& d, const void* q, const void* k, const void* v, void* kCache,
                     void* vCache, void* out) {
  kernels().cachedAttention(d, q, k, v, kCache, vCache, out);
}

void rmsNorm(Dtype dtype, int64_t rows, int64_t dims, const void* x, const void* weight, float eps, void* out) {
  kernels().rmsNorm(dtype, rows, dims, x, weight, eps, out);
}

void layerNorm(Dtype dtype, int64_t rows, int64_t dims, const void* x, const void* weight, const void* bias, float eps,
               void* out) {
  kernels().layerNorm(dtype, rows, dims, x, weight, bias, eps, out);
}

void rope(Dtype dtype, int64_t B, int64_t L, int64_t D, int dims, bool traditional, const float* freqs,
          const int32_t* offsets, int64_t offsetCount, float scale, const void* x, void* out) {
  kernels().rope(dtype, B, L, D, dims, traditional, freqs, offsets, offsetCount, scale, x, out);
}

void groupMoments(Dtype dtype, int64_t B, int64_t P, int64_t C, int64_t groups, const void* x, const float* mean,
                  float* sums) {
  kernels().groupMoments(dtype, B, P, C, groups, x, mean, sums);
}

void groupNormalize(Dtype dtype, Dtype outDtype, int64_t B, int64_t P, int64_t C, int64_t groups, const void* x,
                    const float* mean, const float* invStd, const float* weight, const float* bias, bool silu,
                    void* out) {
  kernels().groupNormalize(dtype, outDtype, B, P, C, groups, x, mean, invStd, weight, bias, silu, out);
}

void groupNorm(Dtype dtype, Dtype outDtype, int64_t B, int64_t P, int64_t C, int64_t groups, const void* x,
               const float* weight, const float* bias, float eps, bool silu, void* out) {
  kernels().groupNorm(dtype, outDtype, B, P, C, groups, x, weight, bias, eps, silu, out);
}

bool unaryMath(UnaryMath op, Dtype dtype, int64_t n, const void* x, void* out) {
  return kernels().unaryMath(op, dtype, n, x, out);
}

bool softmaxRows(Dtype dtype, int64_t rows, int64_t dims, const void* x, void* out) {
  return kernels().softmaxRows(dtype, rows, dims, x, out);
}

// Answers for the level active at this moment, so the result should not be kept across a useLevel
// call.
bool lanePrograms() { return kernels().lanePrograms(); }

void laneProgram(const LaneStep* steps, int count, int64_t n, float* out) { kernels().laneProgram(steps, count, n, out); }

// Reaches the active level's function only, and chooses the level first if no kernel has run yet.
void releaseGemmPlans() { kernels().releaseGemmPlans(); }

void releaseConvPlans() { kernels().releaseConvPlans(); }

}  // namespace tensor::backend
