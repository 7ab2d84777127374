#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Buffers.h"
#include "Tensor/Backend/Dispatch.h"
#include "Tensor/Backend/Kernels.h"
#include "tests/Support/Int8Rounding.h"

// The bfloat16/float16 product of a few rows, which gemm reaches only where oneDNN has no product
// for the dtype: each level's own form is called here, so the levels are compared on every processor.
#define TENSOR_DENSE_ROWS(level)                                                                       \
  namespace tensor::backend::level::detail {                                                           \
  bool haveDenseRowProduct();                                                                          \
  void denseRowProduct(const GemmDesc& d, const void* A, const void* B, void* C, const void* bias);    \
  }
TENSOR_DENSE_ROWS(avx2)
TENSOR_DENSE_ROWS(avx512)
TENSOR_DENSE_ROWS(avx512_bf16)
#undef TENSOR_DENSE_ROWS

namespace tensor::backend::test {
namespace {

// How far two levels' results may lie apart.
enum class Agreement {
  // Results of sums whose order follows the lanes' width: the float32 sums differ by rounding and
  // the result's dtype may round them apart once, within the dtype's tolerance of a value of the
  // results' size.
  Sums,
  // Element-wise functions: each level within the function's documented relative error of the
  // exact value (Tensor/Backend/VecMath.h: 2.5e-7 in float32, under 0.56 of a step in 16 bits), so
  // within twice that of each other.
  Elements,
  // The same bits (documented so: the fused lane programs give their scalar forms' bits).
  Bits,
  // Products whose x is rounded to int8, against the AVX2 level's product of x itself: within the
  // stated rounding bound (and the sums' float32 rounding).
  Rounded,
};

// A case's sizes; what each means is the operation's (rows × dims, M × N × K, …).
struct Sizes {
  int64_t a = 1, b = 1, c = 1;
};
// Runs the operation at the active level on inputs fixed by the shape and returns its results as floats.
using Run = std::function<std::vector<float>(Dtype, const Sizes&)>;
// Each result's stated error bound on those inputs (Agreement::Rounded).
using Bound = std::function<std::vector<double>(Dtype, const Sizes&)>;

struct Operation {
  std::string name;
  std::vector<Dtype> dtypes;
  std::vector<Sizes> shapes;
  Run run;
  Agreement agreement = Agreement::Sums;
  Bound bound = nullptr;
};

const std::vector<Dtype> kFloatTypes = {Dtype::Float32, Dtype::BFloat16, Dtype::Float16};

uint32_t seedOf(const Sizes& s, uint32_t salt) {
  return static_cast<uint32_t>(s.a * 7919 + s.b * 104729 + s.c * 15485863) + salt;
}

std::vector<float> floats(const Typed& t) {
  std::vector<float> v(t.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = t.get(i);
  return v;
}

Run unary(UnaryMath op, float range) {
  return [op, range](Dtype dtype, const Sizes& s) {
    Typed x(dtype, randomFloats(static_cast<size_t>(s.a), seedOf(s, 1), -range, range)), out(dtype, x.size());
    EXPECT_TRUE(unaryMath(op, dtype, s.a, x.data(), out.data()));
    return floats(out);
  };
}

// A random weight quantized in the format (affine scales and biases in the activations' dtype,
// float formats' scales as codes) and random rows to multiply by it; the shape is M × N × K.
struct QuantizedCase {
  QuantSpec spec;
  int64_t M, N, K;
  Typed w, scales, biases, x;
  std::vector<uint32_t> packed;
  std::vector<uint8_t> codeScales;
  QuantizedCase(QuantizationMode mode, int bits, int group, bool transpose, Dtype dtype, const Sizes& s)
      : spec{mode, bits, group}, M(s.a), N(s.b), K(s.c),
        w(dtype, randomFloats(static_cast<size_t>(s.b * s.c), seedOf(s, 2))),
        scales(dtype, static_cast<size_t>(s.b * s.c / group)), biases(dtype, scales.size()),
        x(dtype, randomFloats(static_cast<size_t>(s.a * s.c), seedOf(s, 3))),
        packed(static_cast<size_t>(s.b * s.c * bits / 32)), codeScales(scales.size()) {
    const int64_t rows = transpose ? N : K, cols = transpose ? K : N;
    quantizeRows(spec, dtype, rows, cols, w.data(), packed.data(), scaleData(), affine() ? biases.data() : nullptr);
  }
  bool affine() const { return spec.mode == QuantizationMode::Affine; }
  void* scaleData() { return affine() ? scales.data() : static_cast<void*>(codeScales.data()); }
};

// The product with x as it is, or (Int8) with x rounded where the backend rounds it.
Run quantizedProduct(QuantizationMode mode, int bits, int group, bool transpose,
                     QuantizedInput input = QuantizedInput::Exact) {
  return [=](Dtype dtype, const Sizes& s) {
    QuantizedCase c(mode, bits, group, transpose, dtype, s);
    Typed out(dtype, static_cast<size_t>(c.M * c.N));
    quantizedMatmul(c.spec, dtype, transpose, c.M, c.N, c.K, c.x.data(), c.packed.data(), c.scaleData(),
                    c.affine() ? c.biases.data() : nullptr, out.data(), input);
    return floats(out);
  };
}

// The int8 rounding bound of each result of an affine x.Wᵀ product.
Bound roundingBound(int bits, int group) {
  return [=](Dtype dtype, const Sizes& s) {
    QuantizedCase c(QuantizationMode::Affine, bits, group, true, dtype, s);
    Typed wq(dtype, static_cast<size_t>(c.N * c.K));
    dequantizeRows(c.spec, dtype, c.N, c.K, c.packed.data(), c.scales.data(), c.biases.data(), wq.data());
    const Array bound = testsupport::int8RoundingBound(Array::fromVector(c.x.exact, {c.M, c.K}),
                                                       Array::fromVector(floats(wq), {c.N, c.K}), group);
    const std::vector<float> values = bound.toVector<float>();
    return std::vector<double>(values.begin(), values.end());
  };
}

std::vector<Operation> operations() {
  std::vector<Operation> ops;
  // rows × dims: one element, short rows, rows ending in partial vectors, a long row.
  const std::vector<Sizes> rowShapes = {{3, 1}, {5, 7}, {2, 33}, {4, 100}, {1, 4099}};
  ops.push_back({"rmsNorm", kFloatTypes, rowShapes, [](Dtype dtype, const Sizes& s) {
                   Typed x(dtype, randomFloats(static_cast<size_t>(s.a * s.b), seedOf(s, 4), -2.0f, 2.0f));
                   Typed w(dtype, randomFloats(static_cast<size_t>(s.b), seedOf(s, 5), 0.5f, 1.5f));
                   Typed out(dtype, x.size());
                   rmsNorm(dtype, s.a, s.b, x.data(), w.data(), 1e-5f, out.data());
                   return floats(out);
                 }});
  ops.push_back({"layerNorm", kFloatTypes, rowShapes, [](Dtype dtype, const Sizes& s) {
                   auto raw = randomFloats(static_cast<size_t>(s.a * s.b), seedOf(s, 6), -2.0f, 2.0f);
                   for (auto& v : raw) v += 10.0f;  // the variance about a mean far from zero
                   Typed x(dtype, raw), out(dtype, raw.size());
                   Typed w(dtype, randomFloats(static_cast<size_t>(s.b), seedOf(s, 7), 0.5f, 1.5f));
                   Typed b(dtype, randomFloats(static_cast<size_t>(s.b), seedOf(s, 8)));
                   layerNorm(dtype, s.a, s.b, x.data(), w.data(), b.data(), 1e-5f, out.data());
                   return floats(out);
                 }});
  ops.push_back({"softmaxRows", kFloatTypes, {{3, 1}, {4, 7}, {2, 130}, {1, 4099}}, [](Dtype dtype, const Sizes& s) {
                   Typed x(dtype, randomFloats(static_cast<size_t>(s.a * s.b), seedOf(s, 9), -8.0f, 8.0f));
                   Typed out(dtype, x.size());
                   EXPECT_TRUE(softmaxRows(dtype, s.a, s.b, x.data(), out.data()));
                   return floats(out);
                 }});
  // rope: L positions × D features, the first `dims` rotated (all, or fewer than D: a tail left as it is).
  for (bool traditional : {false, true})
    ops.push_back({traditional ? "rope traditional" : "rope", kFloatTypes, {{3, 8, 8}, {5, 70, 66}, {2, 128, 96}, {7, 40, 40}},
                   [traditional](Dtype dtype, const Sizes& s) {
                     const int dims = static_cast<int>(s.c);
                     Typed x(dtype, randomFloats(static_cast<size_t>(2 * s.a * s.b), seedOf(s, 10))), out(dtype, x.size());
                     std::vector<float> freqs(static_cast<size_t>(dims / 2));
                     for (int i = 0; i < dims / 2; ++i) freqs[static_cast<size_t>(i)] = std::pow(10000.0f, -2.0f * i / dims);
                     const int32_t offsets[] = {3, 900};
                     rope(dtype, 2, s.a, s.b, dims, traditional, freqs.data(), offsets, 2, 1.0f, x.data(), out.data());
                     return floats(out);
                   }});
  // group norm with SiLU: positions × channels × groups (channel runs of 1, 11, 2 and 32).
  ops.push_back({"groupNorm silu", kFloatTypes, {{5, 3, 3}, {37, 33, 3}, {300, 64, 32}, {40, 96, 3}},
                 [](Dtype dtype, const Sizes& s) {
                   Typed x(dtype, randomFloats(static_cast<size_t>(2 * s.a * s.b), seedOf(s, 11), -2.0f, 3.0f));
                   Typed out(dtype, x.size());
                   auto w = randomFloats(static_cast<size_t>(s.b), seedOf(s, 12), 0.5f, 1.5f);
                   auto b = randomFloats(static_cast<size_t>(s.b), seedOf(s, 13));
                   groupNorm(dtype, dtype, 2, s.a, s.b, s.c, x.data(), w.data(), b.data(), 1e-5f, true, out.data());
                   return floats(out);
                 }});
  // 1-d convolutions of channels-last rows, 24 output channels: length × input channels × kernel,
  // forward (causal, dilation 2) and transposed (stride half the kernel), which every level computes
  // itself but the last, long enough that the AVX-512 levels send it to oneDNN.
  for (const bool transposed : {false, true})
    ops.push_back({transposed ? "conv1d transposed" : "conv1d", {Dtype::Float32, Dtype::BFloat16},
                   {{9, 8, 4}, {40, 20, 6}, {70, 300, 2}, {11000, 512, 8}},
                   [transposed](Dtype dtype, const Sizes& s) {
                     ConvDesc d;
                     d.dtype = dtype;
                     d.spatialDims = 1;
                     d.Cin = s.b;
                     d.Cout = 24;
                     d.inSize = {s.a};
                     d.kernel = {s.c};
                     d.transposed = transposed;
                     d.stride = {transposed ? s.c / 2 : 1};
                     d.dilation = {transposed ? 1 : 2};
                     d.padLo = {transposed ? 0 : 2 * (s.c - 1)};
                     d.padHi = {0};
                     d.outSize = convOutputSize(d);
                     Typed x(dtype, randomFloats(static_cast<size_t>(s.a * s.b), seedOf(s, 19)));
                     Typed w(dtype, randomFloats(static_cast<size_t>(24 * s.c * s.b), seedOf(s, 20)));
                     Typed out(dtype, static_cast<size_t>(d.outSize[0] * 24));
                     conv(d, x.data(), w.data(), out.data());
                     return floats(out);
                   }});
  // 3x3 convolutions of channels-last maps, height × input channels × width, 24 output channels.
  ops.push_back({"conv2d 3x3", {Dtype::Float32, Dtype::BFloat16},
                 {{5, 8, 7}, {9, 20, 6}, {4, 300, 5}},
                 [](Dtype dtype, const Sizes& s) {
                   ConvDesc d;
                   d.dtype = dtype;
                   d.spatialDims = 2;
                   d.Cin = s.b;
                   d.Cout = 24;
                   d.inSize = {s.a, s.c};
                   d.kernel = {3, 3};
                   d.padLo = {1, 1};
                   d.padHi = {1, 1};
                   d.outSize = convOutputSize(d);
                   Typed x(dtype, randomFloats(static_cast<size_t>(s.a * s.c * s.b), seedOf(s, 21)));
                   Typed w(dtype, randomFloats(static_cast<size_t>(24 * 9 * s.b), seedOf(s, 22)));
                   Typed out(dtype, static_cast<size_t>(s.a * s.c * 24));
                   conv(d, x.data(), w.data(), out.data());
                   return floats(out);
                 }});
  // element-wise math over counts below, at and past a few vectors.
  const std::vector<Sizes> counts = {{1}, {15}, {16}, {1003}};
  const struct {
    const char* name;
    UnaryMath op;
    float range;
  } unaries[] = {{"exp", UnaryMath::Exp, 20.0f},           {"sigmoid", UnaryMath::Sigmoid, 12.0f},
                 {"silu", UnaryMath::Silu, 12.0f},         {"tanh", UnaryMath::Tanh, 6.0f},
                 {"erf", UnaryMath::Erf, 4.0f},            {"gelu", UnaryMath::Gelu, 6.0f},
                 {"gelu approx", UnaryMath::GeluApprox, 6.0f}, {"gelu fast", UnaryMath::GeluFast, 6.0f},
                 {"sin", UnaryMath::Sin, 100.0f},          {"cos", UnaryMath::Cos, 100.0f}};
  for (const auto& u : unaries) ops.push_back({u.name, kFloatTypes, counts, unary(u.op, u.range), Agreement::Elements});
  ops.push_back({"lane program", {Dtype::Float32}, counts,
                 [](Dtype, const Sizes& s) {
                   const auto a = randomFloats(static_cast<size_t>(s.a), seedOf(s, 14), -3.0f, 3.0f);
                   const auto b = randomFloats(static_cast<size_t>(s.a), seedOf(s, 15), 0.5f, 2.0f);
                   const float half = 0.5f;
                   const LaneStep steps[] = {{LaneOp::Multiply, a.data(), b.data()},
                                             {LaneOp::Subtract, nullptr, &half, false, true},
                                             {LaneOp::Relu},
                                             {LaneOp::Divide, nullptr, b.data()},
                                             {LaneOp::Maximum, nullptr, a.data()}};
                   std::vector<float> out(a.size());
                   EXPECT_TRUE(lanePrograms());
                   laneProgram(steps, 5, s.a, out.data());
                   return out;
                 },
                 Agreement::Bits});
  // attention, Lq queries × Lk keys × D features, 4 query heads over 2 key/value heads, causal:
  // the few-query road (a decoding step) and the blocked one, with partial blocks of keys and features.
  ops.push_back({"attention", kFloatTypes, {{1, 19, 40}, {3, 300, 64}, {8, 8, 7}, {17, 45, 24}, {130, 130, 64}},
                 [](Dtype dtype, const Sizes& s) {
                   AttentionDesc d;
                   d.dtype = dtype;
                   d.Hq = 4;
                   d.Hkv = 2;
                   d.Lq = s.a;
                   d.Lk = s.b;
                   d.D = d.Dv = s.c;
                   d.scale = 1.0f / std::sqrt(static_cast<float>(s.c));
                   d.causal = true;
                   Typed q(dtype, randomFloats(static_cast<size_t>(4 * s.a * s.c), seedOf(s, 16), -2.0f, 2.0f));
                   Typed k(dtype, randomFloats(static_cast<size_t>(2 * s.b * s.c), seedOf(s, 17), -2.0f, 2.0f));
                   Typed v(dtype, randomFloats(static_cast<size_t>(2 * s.b * s.c), seedOf(s, 18)));
                   Typed out(dtype, q.size());
                   attention(d, q.data(), k.data(), v.data(), out.data());
                   return floats(out);
                 }});
  // Quantized products, M × N × K: one to eight rows on the decoding kernels, more on expanded
  // tiles. Weights of N rows (x.Wᵀ) with partial column blocks; weights of K rows (x.W), quantized
  // along N, with odd K.
  const std::vector<Sizes> rowsShapes = {{1, 37, 256}, {3, 83, 128}, {8, 16, 256}, {9, 83, 128}, {33, 130, 256}};
  const std::vector<Sizes> columnsShapes = {{1, 128, 40}, {3, 256, 17}, {8, 128, 33}, {9, 256, 40}, {33, 128, 21}};
  const struct {
    const char* name;
    QuantizationMode mode;
    int bits, group;
  } formats[] = {{"affine 2-bit", QuantizationMode::Affine, 2, 32}, {"affine 3-bit", QuantizationMode::Affine, 3, 64},
                 {"affine 4-bit", QuantizationMode::Affine, 4, 64}, {"affine 5-bit", QuantizationMode::Affine, 5, 32},
                 {"affine 6-bit", QuantizationMode::Affine, 6, 128}, {"affine 8-bit", QuantizationMode::Affine, 8, 64},
                 {"mxfp4", QuantizationMode::Mxfp4, 4, 32},          {"mxfp8", QuantizationMode::Mxfp8, 8, 32},
                 {"nvfp4", QuantizationMode::Nvfp4, 4, 16}};
  for (const auto& f : formats)
    for (bool transpose : {true, false})
      ops.push_back({std::string("quantized ") + f.name + (transpose ? " x.W^T" : " x.W"), kFloatTypes,
                     transpose ? rowsShapes : columnsShapes, quantizedProduct(f.mode, f.bits, f.group, transpose)});
  // The same rows with x rounded to int8 (affine 8- and 4-bit, up to 8 rows, K ending inside a
  // step of codes); the AVX2 level runs the product of x itself, every other level the rounded one.
  // Then many rows, where the AVX2 level rounds.
  for (int bits : {8, 4})
    for (int group : {32, 64, 128}) {
      const Run exact = quantizedProduct(QuantizationMode::Affine, bits, group, true);
      const Run rounded = quantizedProduct(QuantizationMode::Affine, bits, group, true, QuantizedInput::Int8);
      ops.push_back({"quantized affine " + std::to_string(bits) + "-bit g" + std::to_string(group) + " x.W^T, x in int8",
                     kFloatTypes,
                     {{1, 37, 4 * group}, {3, 83, 3 * group}, {8, 16, 2 * group}, {5, 20, 5 * group}},
                     [=](Dtype dtype, const Sizes& s) {
                       return activeLevel() == KernelLevel::Avx2 ? exact(dtype, s) : rounded(dtype, s);
                     },
                     Agreement::Rounded, roundingBound(bits, group)});
      // Many rows: the AVX2 level and the VNNI one without AMX round x and multiply in integer
      // lanes, the others multiply x itself or x rounded to bf16 on bf16 units (rows and columns
      // ending inside the integer kernels' blocks).
      ops.push_back({"quantized affine " + std::to_string(bits) + "-bit g" + std::to_string(group) +
                         " x.W^T, many rows with x in int8",
                     kFloatTypes, {{33, 83, 3 * group}, {20, 130, 2 * group}}, rounded, Agreement::Rounded,
                     roundingBound(bits, group)});
    }
  // Dense products of a few rows by a bfloat16/float16 weight, both weight layouts; odd N and K.
  for (bool transB : {true, false})
    ops.push_back({transB ? "dense rows x.W^T" : "dense rows x.W", {Dtype::BFloat16, Dtype::Float16},
                   {{1, 37, 64}, {2, 16, 33}, {5, 130, 200}, {8, 9, 1000}},
                   [transB](Dtype dtype, const Sizes& s) {
                     GemmDesc d;
                     d.inDtype = d.outDtype = dtype;
                     d.M = s.a;
                     d.N = s.b;
                     d.K = s.c;
                     d.transB = transB;
                     d.lda = s.c;
                     d.ldb = transB ? s.c : s.b;
                     d.ldc = s.b;
                     Typed x(dtype, randomFloats(static_cast<size_t>(s.a * s.c), seedOf(s, 19)));
                     Typed w(dtype, randomFloats(static_cast<size_t>(s.b * s.c), seedOf(s, 20)));
                     Typed out(dtype, static_cast<size_t>(s.a * s.b));
                     const auto call = [&](auto have, auto product) {
                       EXPECT_TRUE(have());
                       product(d, x.data(), w.data(), out.data(), nullptr);
                     };
                     switch (activeLevel()) {
                       case KernelLevel::Avx2:
                         call(avx2::detail::haveDenseRowProduct, avx2::detail::denseRowProduct);
                         break;
                       case KernelLevel::Avx512:
                         call(avx512::detail::haveDenseRowProduct, avx512::detail::denseRowProduct);
                         break;
                       default:
                         call(avx512_bf16::detail::haveDenseRowProduct, avx512_bf16::detail::denseRowProduct);
                     }
                     return floats(out);
                   }});
  return ops;
}

std::string describe(const Operation& op, Dtype dtype, const Sizes& s) {
  return op.name + " " + typeName(dtype) + " " + std::to_string(s.a) + "x" + std::to_string(s.b) + "x" +
         std::to_string(s.c);
}

// Sets the kernel level back to the process's own when the test ends, however it ends.
struct LevelRestored {
  ~LevelRestored() { useLevel(chosenLevel()); }
};

}  // namespace

// Every operation in every dtype and shape gives on each level this processor has what it gives
// on the AVX2 level, within the operation's agreement.
TEST(LevelAgreement, EveryLevelAgreesWithAvx2OnTheSameInputs) {
  std::vector<KernelLevel> wider;
  for (int i = 1; i < kKernelLevels; ++i)
    if (levelTable(static_cast<KernelLevel>(i))) wider.push_back(static_cast<KernelLevel>(i));
  if (wider.empty()) GTEST_SKIP() << "this process runs only the AVX2 level";
  LevelRestored restored;
  for (const Operation& op : operations())
    for (Dtype dtype : op.dtypes)
      for (const Sizes& s : op.shapes) {
        SCOPED_TRACE(describe(op, dtype, s));
        useLevel(KernelLevel::Avx2);
        const std::vector<float> base = op.run(dtype, s);
        const std::vector<double> bound = op.bound ? op.bound(dtype, s) : std::vector<double>();
        double rms = 0.0;
        for (float v : base) rms += double(v) * v;
        rms = std::sqrt(rms / static_cast<double>(base.size()));
        for (KernelLevel level : wider) {
          SCOPED_TRACE(levelName(level));
          useLevel(level);
          const std::vector<float> got = op.run(dtype, s);
          ASSERT_EQ(got.size(), base.size());
          for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(std::isnan(got[i]), std::isnan(base[i])) << "at " << i;
            if (std::isnan(base[i])) continue;
            switch (std::isinf(base[i]) ? Agreement::Bits : op.agreement) {  // overflow on both
              case Agreement::Bits:
                ASSERT_EQ(got[i], base[i]) << "at " << i;
                break;
              case Agreement::Elements: {
                // sin and cos near their zeros: absolute 1.2e-7; 16-bit results: one step each
                const double step = dtype == Dtype::BFloat16 ? 0x1p-8 : dtype == Dtype::Float16 ? 0x1p-11 : 2.5e-7;
                ASSERT_NEAR(got[i], base[i], 2.0 * (step * 1.12 * std::fabs(base[i]) + 1.2e-7)) << "at " << i;
                break;
              }
              case Agreement::Sums:
                ASSERT_NEAR(got[i], base[i], tolerance(dtype) * (std::fabs(base[i]) + rms)) << "at " << i;
                break;
              case Agreement::Rounded:
                ASSERT_NEAR(got[i], base[i], bound[i] + tolerance(dtype) * (std::fabs(base[i]) + rms))
                    << "at " << i;
            }
          }
        }
      }
}

}  // namespace tensor::backend::test
