// Matrix products and convolutions against direct loops.
#include "TestUtil.h"

namespace tensor {
namespace {

using test::expectNear;
using test::randomArray;

// Plain triple loop over flat row-major buffers, used as the expected result for matmul. A batch
// count of 1 broadcasts: its index stays at 0 while the other operand advances, so the two counts
// must be equal or one of them 1.
std::vector<float> matmulRef(const std::vector<float>& a, const std::vector<float>& b, int64_t batchA, int64_t batchB,
                             int64_t M, int64_t K, int64_t N) {
  const int64_t batch = std::max(batchA, batchB);
  std::vector<float> c(static_cast<size_t>(batch * M * N));
  for (int64_t t = 0; t < batch; ++t)
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < N; ++j) {
        // Summing in double keeps the reference's own rounding well below the float tolerances it
        // is compared with.
        double s = 0;
        for (int64_t k = 0; k < K; ++k)
          s += double(a[(batchA > 1 ? t : 0) * M * K + i * K + k]) * b[(batchB > 1 ? t : 0) * K * N + k * N + j];
        c[t * M * N + i * N + j] = float(s);
      }
  return c;
}

TEST(Linalg, MatmulBatchedBroadcastAndTransposedViews) {
  // The shapes cover no batch, a batch on the left only, a left batch of 1 stretched to 4, equal
  // batches, and an inner dimension of 1.
  struct Case {
    Shape a, b;
  } cases[] = {{{5, 7}, {7, 3}}, {{4, 5, 7}, {7, 3}}, {{1, 5, 7}, {4, 7, 3}}, {{4, 5, 7}, {4, 7, 3}}, {{1, 1}, {1, 9}}};
  for (Dtype d : {float32, bfloat16, float16}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(dtypeName(d)) + " " + std::to_string(c.a.size()));
      Array a = randomArray(c.a, 11, d), b = randomArray(c.b, 12, d);
      Array r = matmul(a, b);
      EXPECT_EQ(r.dtype(), d);
      const int64_t M = c.a[c.a.size() - 2], K = c.a.back(), N = c.b.back();
      // A two-dimensional operand counts as a batch of 1, which is what matmulRef broadcasts.
      const int64_t ba = c.a.size() == 3 ? c.a[0] : 1, bb = c.b.size() == 3 ? c.b[0] : 1;
      // The reference reads the inputs back after they were rounded to the tested dtype, so the
      // looser 2e-2 bound has to cover only the rounding of the product itself.
      expectNear(r.toVector<float>(), matmulRef(a.toVector<float>(), b.toVector<float>(), ba, bb, M, K, N),
                 d == float32 ? 1e-5f : 2e-2f);
    }
  }
  // Operands given as transposed views and as row slices of a wider matrix.
  Array w = randomArray({6, 8}, 13);
  Array x = randomArray({3, 8}, 14);
  Array viaView = matmul(x, transpose(w));
  Array viaCopy = matmul(x, contiguous(transpose(w)));
  expectNear(viaView.toVector<float>(), viaCopy.toVector<float>(), 1e-6f);
  Array wide = randomArray({3, 16}, 15);
  // Keeps columns 4 to 11 of 16, so each row holds 8 values while consecutive rows start 16 apart.
  // A product that took the row length for the row step would read the wrong values.
  Array left = sliceAxis(wide, 1, 4, 12);
  expectNear(matmul(left, transpose(w)).toVector<float>(), matmul(contiguous(left), transpose(w)).toVector<float>(),
             1e-6f);
  // Vectors and mixed dtypes.
  EXPECT_EQ(matmul(randomArray({8}, 1), randomArray({8, 2}, 2)).shape(), (Shape{2}));
  // A vector operand's missing dimension does not appear in the result: {3, 8} times {8} gives
  // {3}, not {3, 1}.
  EXPECT_EQ(matmul(randomArray({3, 8}, 1), randomArray({8}, 2)).shape(), (Shape{3}));
  EXPECT_EQ(matmul(ones({2, 2}, bfloat16), ones({2, 2}, float32)).dtype(), float32);
  EXPECT_THROW(matmul(ones({2, 3}), ones({2, 3})), TensorError);
  // Each product entry is 3, so 2.0 * 3 + 0.5 * 1 = 6.5. Swapping the two factors would give 3.5,
  // so the value also pins their order.
  Array am = addmm(ones({2, 2}), ones({2, 3}), ones({3, 2}), 2.0, 0.5);
  EXPECT_EQ(am.toVector<float>(), std::vector<float>(4, 6.5f));
  // A bias row is fused into the product, also for batched inputs.
  for (Dtype d : {float32, bfloat16}) {
    Array bias = randomArray({6}, 16, d), xb = randomArray({2, 3, 8}, 17, d);
    expectNear(addmm(bias, xb, transpose(astype(w, d))).toVector<float>(),
               add(matmul(xb, transpose(astype(w, d))), bias).toVector<float>(), d == float32 ? 1e-6f : 1e-2f);
  }
}

// Direct 1-d convolution, channels last, with groups.
std::vector<float> conv1dRef(const std::vector<float>& x, const std::vector<float>& w, int64_t N, int64_t L,
                             int64_t Cin, int64_t Cout, int64_t K, int stride, int pad, int dil, int groups,
                             int64_t& Lout) {
  // Returned through the reference so the caller can check the shape. With L = 9, K = 3, stride 2,
  // pad 1 and dilation 1 it is (9 + 2 - 2 - 1) / 2 + 1 = 5.
  Lout = (L + 2 * pad - dil * (K - 1) - 1) / stride + 1;
  // Each group maps its own slice of input channels to its own slice of outputs. For 4 inputs, 6
  // outputs and 2 groups, outputs 3 to 5 belong to group 1 and read input channels 2 and 3 only.
  const int64_t cg = Cin / groups, og = Cout / groups;
  std::vector<float> y(static_cast<size_t>(N * Lout * Cout));
  for (int64_t n = 0; n < N; ++n)
    for (int64_t l = 0; l < Lout; ++l)
      for (int64_t o = 0; o < Cout; ++o) {
        const int64_t g = o / og;
        double s = 0;
        for (int64_t k = 0; k < K; ++k) {
          const int64_t p = l * stride - pad + k * dil;
          // Positions in the padding count as zeros, so skipping them leaves the sum unchanged.
          if (p < 0 || p >= L) continue;
          for (int64_t c = 0; c < cg; ++c) s += double(x[(n * L + p) * Cin + g * cg + c]) * w[(o * K + k) * cg + c];
        }
        y[(n * Lout + l) * Cout + o] = float(s);
      }
  return y;
}

TEST(Linalg, Conv1dAgainstDirectLoop) {
  struct Case {
    int stride, pad, dil, groups;
    int64_t cin, cout;
  } cases[] = {{1, 0, 1, 1, 4, 6}, {2, 1, 1, 1, 4, 6}, {1, 2, 2, 2, 4, 6}, {1, 1, 1, 4, 4, 4}};
  for (const auto& c : cases) {
    const int64_t N = 2, L = 9, K = 3;
    Array x = randomArray({N, L, c.cin}, 21), w = randomArray({c.cout, K, c.cin / c.groups}, 22);
    int64_t Lout = 0;
    // Must run before the shape assertion below, since this call fills in Lout.
    std::vector<float> want = conv1dRef(x.toVector<float>(), w.toVector<float>(), N, L, c.cin, c.cout, K, c.stride,
                                        c.pad, c.dil, c.groups, Lout);
    Array y = conv1d(x, w, c.stride, c.pad, c.dil, c.groups);
    ASSERT_EQ(y.shape(), (Shape{N, Lout, c.cout}));
    expectNear(y.toVector<float>(), want, 1e-4f);
  }
  // The weight takes 2 input channels but the input has 3, so the call must throw.
  EXPECT_THROW(conv1d(ones({1, 4, 3}), ones({2, 3, 2})), TensorError);
}

TEST(Linalg, Conv2dAgainstDirectLoop) {
  struct Case {
    int sh, sw, ph, pw, dh, dw, groups;
    int64_t cin, cout;
    Dtype dtype;
  } cases[] = {{2, 1, 1, 0, 1, 1, 1, 3, 4, float32},
               {1, 1, 1, 1, 2, 1, 1, 3, 4, float32},
               {1, 2, 0, 1, 1, 1, 2, 4, 6, float32},
               {1, 1, 1, 1, 1, 1, 4, 4, 4, float32},  // depthwise
               {1, 1, 1, 1, 1, 1, 1, 8, 5, bfloat16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.groups) + " " + dtypeName(c.dtype));
    // Height and width differ in both input and kernel, so mixing up the two axes changes the
    // shape or the values.
    const int64_t N = 2, H = 6, W = 5, KH = 3, KW = 2, cg = c.cin / c.groups, og = c.cout / c.groups;
    Array x = randomArray({N, H, W, c.cin}, 31, c.dtype), w = randomArray({c.cout, KH, KW, cg}, 32, c.dtype);
    Array y = conv2d(x, w, {c.sh, c.sw}, {c.ph, c.pw}, {c.dh, c.dw}, c.groups);
    // For the first case this gives (6 + 2 - 2 - 1) / 2 + 1 = 3 rows, with the division rounding
    // down, and (5 + 0 - 1 - 1) / 1 + 1 = 4 columns.
    const int64_t Ho = (H + 2 * c.ph - c.dh * (KH - 1) - 1) / c.sh + 1,
                  Wo = (W + 2 * c.pw - c.dw * (KW - 1) - 1) / c.sw + 1;
    ASSERT_EQ(y.shape(), (Shape{N, Ho, Wo, c.cout}));
    EXPECT_EQ(y.dtype(), c.dtype);
    std::vector<float> xv = x.toVector<float>(), wv = w.toVector<float>(), want;
    // Results are appended, so the loops must nest as batch, row, column, channel to match the
    // channels-last order of y.
    for (int64_t n = 0; n < N; ++n)
      for (int64_t i = 0; i < Ho; ++i)
        for (int64_t j = 0; j < Wo; ++j)
          for (int64_t o = 0; o < c.cout; ++o) {
            const int64_t g = o / og;
            double s = 0;
            for (int64_t a = 0; a < KH; ++a)
              for (int64_t b = 0; b < KW; ++b) {
                const int64_t r = i * c.sh - c.ph + a * c.dh, q = j * c.sw - c.pw + b * c.dw;
                if (r < 0 || r >= H || q < 0 || q >= W) continue;
                for (int64_t k = 0; k < cg; ++k)
                  s += double(xv[((n * H + r) * W + q) * c.cin + g * cg + k]) * wv[((o * KH + a) * KW + b) * cg + k];
              }
            want.push_back(float(s));
          }
    expectNear(y.toVector<float>(), want, c.dtype == float32 ? 1e-4f : 3e-2f);
  }
}

TEST(Linalg, Conv3dAndConvTranspose2dReduceToLowerRanks) {
  // A depth-2 kernel over a depth-2 input is the sum of two 2-d convolutions.
  Array x = randomArray({1, 2, 5, 4, 3}, 33), w = randomArray({2, 2, 3, 3, 3}, 34);
  // Depth gets no padding, so the depth-2 kernel fits in exactly one place and the output depth is
  // 1.
  Array y = conv3d(x, w, {1, 1, 1}, {0, 1, 1});
  ASSERT_EQ(y.shape(), (Shape{1, 1, 5, 4, 2}));
  Array want =
      add(conv2d(take(x, 0, 1), take(w, 0, 1), {1, 1}, {1, 1}), conv2d(take(x, 1, 1), take(w, 1, 1), {1, 1}, {1, 1}));
  expectNear(reshape(y, {1, 5, 4, 2}).toVector<float>(), want.toVector<float>(), 1e-4f);
  // A transposed 2-d convolution over a height-1 input with a height-1 kernel is the 1-d one.
  Array x1 = randomArray({1, 5, 3}, 35), w1 = randomArray({2, 4, 3}, 36);
  // The height axis uses stride 1 and no padding, which keeps it at 1, while the width axis
  // carries the same settings as the 1-d call below.
  Array t2 = convTranspose2d(reshape(x1, {1, 1, 5, 3}), reshape(w1, {2, 1, 4, 3}), {1, 2}, {0, 1}, {1, 1}, {0, 1});
  Array t1 = convTranspose1d(x1, w1, 2, 1, 1, 1);
  ASSERT_EQ(t2.shape(), (Shape{1, 1, t1.shape(1), 2}));
  expectNear(reshape(t2, t1.shape()).toVector<float>(), t1.toVector<float>(), 1e-5f);
}

TEST(Linalg, ConvTranspose1dAgainstScatterLoop) {
  const int64_t N = 1, L = 5, Cin = 3, Cout = 2, K = 4;
  const int stride = 2, pad = 1, outPad = 1;
  Array x = randomArray({N, L, Cin}, 41), w = randomArray({Cout, K, Cin}, 42);
  Array y = convTranspose1d(x, w, stride, pad, 1, outPad);
  // Here (5 - 1) * 2 - 2 + 3 + 1 + 1 = 11. Without the output padding it would be 10, and the last
  // kernel tap, landing at 8 - 1 + 3 = 10, would be cut off.
  const int64_t Lout = (L - 1) * stride - 2 * pad + (K - 1) + outPad + 1;
  ASSERT_EQ(y.shape(), (Shape{N, Lout, Cout}));
  std::vector<float> xv = x.toVector<float>(), wv = w.toVector<float>(), want(static_cast<size_t>(Lout * Cout));
  // Each input position scatters its kernel into the output.
  for (int64_t l = 0; l < L; ++l)
    for (int64_t k = 0; k < K; ++k) {
      const int64_t p = l * stride - pad + k;
      if (p < 0 || p >= Lout) continue;
      // The batch index is left out, which holds only because N is 1.
      for (int64_t o = 0; o < Cout; ++o)
        for (int64_t c = 0; c < Cin; ++c) want[p * Cout + o] += xv[l * Cin + c] * wv[(o * K + k) * Cin + c];
    }
  expectNear(y.toVector<float>(), want, 1e-4f);
}

// A convolution's weight is laid out for oneDNN's kernel once while the array lives (a grouped
// transposed convolution, which oneDNN computes on every level). Its memory handed out again to
// another weight, at the same address, is that weight's and is laid out anew.
TEST(Linalg, AConvolutionWeightIsLaidOutOnceAndAnotherAtItsAddressAnew) {
  const int64_t L = 9, Cin = 80, Cout = 8, K = 6, groups = 2;
  const int stride = 2;
  Array x = randomArray({1, L, Cin}, 51), x2 = randomArray({1, L, Cin}, 52);
  const std::vector<float> xv = x.toVector<float>();
  // Computes from x alone, so only results for x can be compared with it; the run on x2 serves the
  // counter check.
  auto reference = [&](const std::vector<float>& wv) {
    const int64_t Lout = (L - 1) * stride + K, cg = Cin / groups, og = Cout / groups;
    std::vector<float> want(static_cast<size_t>(Lout * Cout), 0.0f);
    for (int64_t l = 0; l < L; ++l)
      for (int64_t k = 0; k < K; ++k)
        for (int64_t o = 0; o < Cout; ++o)
          for (int64_t c = 0; c < cg; ++c)
            want[static_cast<size_t>((l * stride + k) * Cout + o)] +=
                xv[static_cast<size_t>(l * Cin + o / og * cg + c)] * wv[static_cast<size_t>((o * K + k) * cg + c)];
    return want;
  };
  const Shape shape{Cout, K, Cin / groups};
  const std::vector<float> v1 = randomArray(shape, 53).toVector<float>(), v2 = randomArray(shape, 54).toVector<float>();
  memory::clearCache();
  Array w1 = Array::fromBytes(v1.data(), shape, float32);
  // Kept only to compare addresses; it is not read through once w1 is released.
  const void* address = w1.data<float>();
  // The counter is cumulative, so the checks compare differences between snapshots.
  const auto start = backend::primitivesCreated();
  expectNear(convTranspose1d(x, w1, stride, 0, 1, 0, groups).toVector<float>(), reference(v1), 1e-4f);
  const auto first = backend::primitivesCreated();
  EXPECT_EQ(first.weightsReordered - start.weightsReordered, 1);
  // Evaluation is forced because an unevaluated result would leave the counter unchanged without
  // proving reuse. The new input shows that the layout goes with the weight.
  convTranspose1d(x2, w1, stride, 0, 1, 0, groups).eval();
  EXPECT_EQ(backend::primitivesCreated().weightsReordered, first.weightsReordered);
  // Drops the test's hold on the first weight before the second is allocated, so that its memory
  // can be handed out again.
  w1 = Array();
  Array w2 = Array::fromBytes(v2.data(), shape, float32);
  // Stops here if the addresses differ, because the checks below would then say nothing about a
  // reused address.
  ASSERT_EQ(w2.data<float>(), address) << "the allocator should hand the freed weight's memory out again";
  // A layout left over from the first weight would produce values for v1 and fail here.
  expectNear(convTranspose1d(x, w2, stride, 0, 1, 0, groups).toVector<float>(), reference(v2), 1e-4f);
  EXPECT_EQ(backend::primitivesCreated().weightsReordered, first.weightsReordered + 1);
}

}  // namespace
}  // namespace tensor
