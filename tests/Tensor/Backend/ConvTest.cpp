#include <gtest/gtest.h>

#include <cmath>

#include "Buffers.h"
#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::test {

namespace {

struct ConvCase {
  Dtype dtype;
  int dims;
  int64_t N, Cin, Cout, groups;
  std::vector<int64_t> in, kernel, stride, padLo, padHi, dilation, inputDilation;
  bool flip, transposed;
  std::vector<int64_t> outputPadding;
};

int64_t volume(const std::vector<int64_t>& v) {
  int64_t p = 1;
  for (auto x : v) p *= x;
  return p;
}

ConvDesc descOf(const ConvCase& c) {
  ConvDesc d;
  d.dtype = c.dtype;
  d.spatialDims = c.dims;
  d.N = c.N;
  d.Cin = c.Cin;
  d.Cout = c.Cout;
  d.groups = c.groups;
  d.inSize = c.in;
  d.kernel = c.kernel;
  d.stride = c.stride;
  d.padLo = c.padLo;
  d.padHi = c.padHi;
  d.dilation = c.dilation;
  d.inputDilation = c.inputDilation;
  d.flip = c.flip;
  d.transposed = c.transposed;
  d.outSize = convOutputSize(d, c.outputPadding);
  if (d.inputDilation.empty()) d.inputDilation.assign(static_cast<size_t>(c.dims), 1);
  return d;
}

// Direct definition, one output element at a time, over up to 3 spatial axes.
double referenceAt(const ConvCase& c, const ConvDesc& d, const Typed& x, const Typed& w, int64_t n,
                   const std::vector<int64_t>& o, int64_t co) {
  const int64_t cinG = c.Cin / c.groups, g = co / (c.Cout / c.groups);
  double acc = 0.0;
  std::vector<int64_t> k(static_cast<size_t>(c.dims), 0);
  for (int64_t kv = 0; kv < volume(c.kernel); ++kv) {
    int64_t rem = kv;
    for (int a = c.dims - 1; a >= 0; --a) {
      k[a] = rem % c.kernel[a];
      rem /= c.kernel[a];
    }
    std::vector<int64_t> i(static_cast<size_t>(c.dims));
    bool inside = true;
    for (int a = 0; a < c.dims; ++a) {
      int64_t t;
      if (c.transposed) {
        t = o[a] + d.padLo[a] - k[a] * d.dilation[a];  // o = i·stride − pad + k·dilation
        inside = inside && t >= 0 && t % d.stride[a] == 0 && t / d.stride[a] < c.in[a];
        i[a] = t / d.stride[a];
      } else {
        t = o[a] * d.stride[a] + k[a] * d.dilation[a] - d.padLo[a];
        inside = inside && t >= 0 && t % d.inputDilation[a] == 0 && t / d.inputDilation[a] < c.in[a];
        i[a] = t / d.inputDilation[a];
      }
    }
    if (!inside) continue;
    int64_t wk = 0, xi = n;
    for (int a = 0; a < c.dims; ++a) {
      wk = wk * c.kernel[a] + ((c.flip && !c.transposed) ? c.kernel[a] - 1 - k[a] : k[a]);
      xi = xi * c.in[a] + i[a];
    }
    for (int64_t ci = 0; ci < cinG; ++ci)
      acc += double(x.exact[static_cast<size_t>(xi * c.Cin + g * cinG + ci)]) *
             w.exact[static_cast<size_t>((co * volume(c.kernel) + wk) * cinG + ci)];
  }
  return acc;
}

}  // namespace

TEST(Conv, MatchesDirectLoopsForEveryParameterKind) {
  const std::vector<int64_t> none;
  const ConvCase cases[] = {
      {Dtype::Float32, 1, 2, 3, 4, 1, {10}, {3}, {1}, {1}, {1}, {1}, none, false, false, none},
      {Dtype::Float32, 1, 1, 4, 6, 2, {12}, {3}, {2}, {2}, {0}, {2}, none, false, false, none},  // groups, dilation,
                                                                                                 // asymmetric pad
      {Dtype::Float32, 1, 2, 6, 6, 6, {9}, {5}, {1}, {2}, {2}, {1}, none, false, false, none},   // depthwise
      {Dtype::BFloat16, 2, 1, 8, 16, 1, {7, 6}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, none, false, false, none},
      {Dtype::Float32, 2, 2, 4, 8, 2, {9, 8}, {3, 2}, {2, 1}, {1, 0}, {0, 1}, {1, 2}, none, false, false, none},
      {Dtype::Float16, 2, 1, 3, 5, 1, {6, 6}, {2, 2}, {2, 2}, {0, 0}, {1, 1}, {1, 1}, none, false, false, none},
      {Dtype::Float32,
       3,
       1,
       3,
       4,
       1,
       {4, 5, 6},
       {2, 3, 3},
       {1, 2, 1},
       {0, 1, 1},
       {1, 1, 0},
       {1, 1, 1},
       none,
       false,
       false,
       none},
      {Dtype::Float32, 1, 2, 4, 3, 1, {8}, {4}, {1}, {3}, {3}, {1}, {2}, true, false, none},   // the general transposed
                                                                                               // form
      {Dtype::Float32, 1, 1, 3, 2, 1, {6}, {3}, {2}, {1}, {1}, {1}, {1}, true, false, none},   // flip with stride:
                                                                                               // direct loop
      {Dtype::Float32, 1, 1, 2, 2, 1, {5}, {3}, {1}, {1}, {1}, {1}, {3}, false, false, none},  // input dilation without
                                                                                               // flip
      {Dtype::Float32, 1, 2, 4, 6, 1, {7}, {4}, {2}, {1}, {1}, {1}, none, false, true, {1}},   // transposed, output
                                                                                               // padding
      {Dtype::BFloat16, 1, 1, 8, 4, 2, {10}, {3}, {3}, {0}, {0}, {2}, none, false, true, none},
      {Dtype::Float32, 2, 1, 4, 4, 1, {5, 4}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, none, false, true, {1, 0}},
      {Dtype::Float32, 1, 1, 2, 2, 1, {4}, {3}, {1}, {3}, {3}, {1}, none, false, true, none},  // padding beyond the
                                                                                               // kernel
      {Dtype::Float32, 1, 1, 2, 3, 1, {5}, {3}, {2}, {0}, {0}, {1}, none, false, true, {1}},  // output padding past the
                                                                                              // padding
      {Dtype::Float32, 1, 2, 3, 2, 1, {5}, {3}, {1}, {2}, {3}, {1}, {2}, true, false, none},  // the same in the general
                                                                                              // form
      {Dtype::BFloat16, 2, 1, 4, 4, 1, {3, 4}, {3, 3}, {1, 1}, {2, 2}, {3, 2}, {1, 1}, {2, 2}, true, false, none},
      {Dtype::Float32, 1, 1, 2, 3, 1, {10}, {3}, {2}, {0}, {0}, {1}, none, false, false, none},  // the last input
                                                                                                 // unused
      // Channels-last rows of 8k output channels (the speech codec's layers, small): a dilated causal
      // kernel over tiles with partial rows and a block of 8 after one of 16; more input channels
      // than one pass sums; transposed ones as phases of 2 taps, of taps behind the padding, and of
      // none (kernel shorter than the stride).
      {Dtype::Float32, 1, 2, 20, 24, 1, {40}, {7}, {1}, {18}, {0}, {3}, none, false, false, none},
      {Dtype::BFloat16, 1, 1, 300, 16, 1, {23}, {3}, {1}, {2}, {0}, {1}, none, false, false, none},
      {Dtype::Float32, 1, 1, 8, 8, 1, {9}, {1}, {1}, {0}, {0}, {1}, none, false, false, none},
      {Dtype::BFloat16, 1, 2, 24, 32, 1, {9}, {16}, {8}, {0}, {0}, {1}, none, false, true, none},
      {Dtype::Float32, 1, 1, 12, 8, 1, {11}, {6}, {3}, {0}, {0}, {1}, none, false, true, none},
      {Dtype::Float32, 1, 1, 5, 8, 1, {7}, {5}, {3}, {2}, {2}, {1}, none, false, true, {1}},
      {Dtype::Float32, 1, 1, 4, 16, 1, {6}, {2}, {3}, {0}, {0}, {1}, none, false, true, {1}},
      // 2-d maps of 8k output channels the same way: padding on every side, more input channels
      // than one pass sums, a kernel of another height and width with dilation and one-sided
      // padding, a 1x1 kernel.
      {Dtype::Float32, 2, 2, 5, 24, 1, {7, 9}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, none, false, false, none},
      {Dtype::BFloat16, 2, 1, 300, 16, 1, {4, 5}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, none, false, false, none},
      {Dtype::Float32, 2, 1, 3, 8, 1, {6, 8}, {2, 3}, {1, 1}, {0, 2}, {1, 0}, {2, 1}, none, false, false, none},
      {Dtype::Float32, 2, 1, 6, 8, 1, {5, 5}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}, none, false, false, none},
      // Strided kernels and output channels short of a lane (the codec's last layer, an image's
      // three colours, a strided downsampling with more input channels than one pass sums), and
      // depthwise rows of channels short of a lane, strided and dilated.
      {Dtype::Float32, 1, 2, 24, 1, 1, {50}, {7}, {1}, {6}, {0}, {1}, none, false, false, none},
      {Dtype::BFloat16, 2, 1, 16, 3, 1, {6, 7}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, none, false, false, none},
      {Dtype::BFloat16, 1, 1, 300, 20, 1, {33}, {8}, {4}, {3}, {0}, {1}, none, false, false, none},
      {Dtype::Float32, 2, 1, 5, 12, 1, {9, 8}, {3, 3}, {2, 2}, {0, 1}, {1, 0}, {1, 1}, none, false, false, none},
      {Dtype::BFloat16, 1, 2, 13, 13, 13, {21}, {7}, {1}, {6}, {0}, {1}, none, false, false, none},
      {Dtype::Float32, 1, 1, 20, 20, 20, {30}, {3}, {2}, {4}, {1}, {2}, none, false, false, none},
      // Kernels oneDNN computes on every level over lengths it rounds up (grouped, forward and
      // transposed), the added zeros never reaching the outputs kept.
      {Dtype::Float32, 1, 2, 6, 8, 2, {13}, {3}, {2}, {4}, {0}, {2}, none, false, false, none},
      {Dtype::Float32, 1, 1, 4, 6, 2, {19}, {4}, {2}, {1}, {1}, {1}, none, false, true, {1}},
  };
  uint32_t seed = 41;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << typeName(c.dtype) << " dims " << c.dims << " Cin " << c.Cin << " Cout " << c.Cout
                                    << " groups " << c.groups << " flip " << c.flip << " transposed " << c.transposed);
    const ConvDesc d = descOf(c);
    Typed x(c.dtype, randomFloats(static_cast<size_t>(c.N * volume(c.in) * c.Cin), seed++));
    Typed w(c.dtype, randomFloats(static_cast<size_t>(c.Cout * volume(c.kernel) * (c.Cin / c.groups)), seed++));
    Typed out(c.dtype, static_cast<size_t>(c.N * volume(d.outSize) * c.Cout));
    conv(d, x.data(), w.data(), out.data());
    for (int64_t p = 0; p < c.N * volume(d.outSize); ++p) {
      std::vector<int64_t> o(static_cast<size_t>(c.dims));
      int64_t rem = p % volume(d.outSize);
      for (int a = c.dims - 1; a >= 0; --a) {
        o[a] = rem % d.outSize[a];
        rem /= d.outSize[a];
      }
      for (int64_t co = 0; co < c.Cout; ++co) {
        const double ref = referenceAt(c, d, x, w, p / volume(d.outSize), o, co);
        ASSERT_NEAR(out.get(static_cast<size_t>(p * c.Cout + co)), ref, tolerance(c.dtype) * (std::fabs(ref) + 2.0))
            << "at position " << p << " channel " << co;
      }
    }
  }
}

// A 1-d convolution oneDNN computes is made for its input's length rounded up (up to an eighth
// more positions): the lengths of one such size share a primitive, and each gives exactly the
// leading outputs of the same input zero-padded to another length of that size.
TEST(Conv, LengthsOfOneSizeShareAPrimitiveAndKeepTheirOwnOutputs) {
  struct Form {
    const char* name;
    int64_t Cin, Cout, groups, kernel, stride, padLo, dilation;
    bool transposed;
  };
  // Grouped, so that no level computes them itself.
  const Form forms[] = {{"causal dilated", 8, 16, 2, 3, 1, 4, 2, false},
                        {"strided", 8, 8, 2, 4, 2, 1, 1, false},
                        {"transposed", 8, 8, 2, 4, 2, 0, 1, true}};
  for (const Form& f : forms) {
    // Before the form's first run: its bfloat16 convolutions may run on its float32 primitive
    // (where oneDNN widens them), which the float32 run built.
    const PrimitiveCounts fresh = primitivesCreated();
    for (Dtype dtype : {Dtype::Float32, Dtype::BFloat16}) {
      SCOPED_TRACE(testing::Message() << f.name << " " << typeName(dtype));
      // 37 to 40 round up to 40, and 40 itself is made for 40.
      const int64_t longest = 40;
      const auto x = randomFloats(static_cast<size_t>(longest * f.Cin), 7);
      Typed w(dtype, randomFloats(static_cast<size_t>(f.Cout * f.kernel * (f.Cin / f.groups)), 8));
      auto descFor = [&](int64_t length) {
        ConvDesc d;
        d.dtype = dtype;
        d.spatialDims = 1;
        d.Cin = f.Cin;
        d.Cout = f.Cout;
        d.groups = f.groups;
        d.inSize = {length};
        d.kernel = {f.kernel};
        d.stride = {f.stride};
        d.padLo = {f.padLo};
        d.padHi = {0};
        d.dilation = {f.dilation};
        d.transposed = f.transposed;
        d.outSize = convOutputSize(d);
        return d;
      };
      // The input's first `length` positions and zeros past them, in `room` positions.
      auto input = [&](int64_t length, int64_t room) {
        std::vector<float> v(static_cast<size_t>(room * f.Cin), 0.0f);
        std::copy(x.begin(), x.begin() + length * f.Cin, v.begin());
        return Typed(dtype, v);
      };
      const ConvDesc whole = descFor(longest);
      Typed padded = input(37, longest), wholeOut(dtype, static_cast<size_t>(whole.outSize[0] * f.Cout));
      conv(whole, padded.data(), w.data(), wholeOut.data());
      const PrimitiveCounts before = primitivesCreated();
      // The form's first run built the primitive the lengths below must share; a form run without
      // one would leave the counts below equal with nothing checked.
      ASSERT_GT(before.convolutions, fresh.convolutions) << "the form no longer runs on oneDNN";
      for (int64_t length = 37; length <= longest; ++length) {
        SCOPED_TRACE(length);
        const ConvDesc d = descFor(length);
        Typed in = input(length, length), out(dtype, static_cast<size_t>(d.outSize[0] * f.Cout));
        conv(d, in.data(), w.data(), out.data());
        if (length == 37) {
          for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out.get(i), wholeOut.get(i)) << "at " << i;
        }
      }
      const PrimitiveCounts after = primitivesCreated();
      EXPECT_EQ(after.convolutions, before.convolutions);
      EXPECT_EQ(after.reorders, before.reorders);
    }
  }
}

TEST(Conv, OutputSizes) {
  ConvDesc d;
  d.spatialDims = 1;
  d.Cin = d.Cout = 1;
  d.inSize = {10};
  d.kernel = {3};
  d.stride = {2};
  d.padLo = {1};
  d.padHi = {1};
  d.dilation = {2};
  EXPECT_EQ(convOutputSize(d), (std::vector<int64_t>{4}));  // (10 + 2 − 5)/2 + 1
  d.transposed = true;
  EXPECT_EQ(convOutputSize(d, {1}), (std::vector<int64_t>{22}));  // 9·2 − 2 + 5 + 1
  d.transposed = false;
  d.inSize = {2};
  d.kernel = {5};
  d.padLo = {0};
  d.padHi = {0};
  d.dilation = {1};
  EXPECT_EQ(convOutputSize(d), (std::vector<int64_t>{0}));
}

// A float32 convolution that may round its products' operands to bf16 does so on AMX tiles alone:
// its result is then the float32 convolution of the rounded map and weight, elsewhere that of the
// operands themselves, and one of each on the same shape keep their own primitives. Large enough
// for oneDNN to take it at the AVX-512 levels.
TEST(Conv, Bf16ProductsRoundTheOperandsOnAmxTilesAlone) {
  const ConvCase c{Dtype::Float32, 2, 1, 192, 192, 1, {64, 64}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {}, false,
                   false, {}};
  ConvDesc d = descOf(c);
  const auto xs = randomFloats(static_cast<size_t>(volume(c.in) * c.Cin), 60);
  const auto ws = randomFloats(static_cast<size_t>(c.Cout * volume(c.kernel) * c.Cin), 61);
  const Typed x(Dtype::Float32, xs), w(Dtype::Float32, ws);
  // The same values rounded to bf16, held in float32.
  auto rounded = [](const std::vector<float>& v) {
    Typed r(Dtype::Float32, v.size());
    for (size_t i = 0; i < v.size(); ++i) r.set(i, static_cast<float>(bfloat16_t(v[i])));
    return r;
  };
  const Typed xr = rounded(xs), wr = rounded(ws);
  for (const bool bf16Products : {true, false, true}) {
    SCOPED_TRACE(bf16Products);
    d.bf16Products = bf16Products;
    Typed out(Dtype::Float32, static_cast<size_t>(volume(d.outSize) * c.Cout));
    conv(d, x.data(), w.data(), out.data());
    const bool round = bf16Products && bf16ConvolutionProducts();
    for (int64_t p = 0; p < volume(d.outSize); p += 37) {
      const std::vector<int64_t> o{p / d.outSize[1], p % d.outSize[1]};
      for (int64_t co = 0; co < c.Cout; co += 5) {
        const double ref = referenceAt(c, d, round ? xr : x, round ? wr : w, 0, o, co);
        ASSERT_NEAR(out.get(static_cast<size_t>(p * c.Cout + co)), ref, tolerance(Dtype::Float32) * (std::fabs(ref) + 2.0))
            << "at position " << p << " channel " << co;
      }
    }
  }
}

}  // namespace tensor::backend::test
