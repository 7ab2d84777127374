// Fusing compile: element-wise chains run as one pass into one buffer with the same bits as the
// unfused graph; shapes, state and traced callers keep working.
#include <cmath>
#include <functional>

#include "TestUtil.h"

namespace tensor {
namespace {

using Chain = std::function<Array(const std::vector<Array>&)>;

struct ChainCase {
  const char* name;
  std::vector<Array> inputs;
  Chain f;
  size_t passes;  // buffers the fused evaluation allocates
};

// Buffers allocated while evaluating what f builds.
size_t buffersFor(const std::function<std::vector<Array>()>& f) {
  std::vector<Array> out = f();
  const size_t before = memory::allocationCount();
  eval(out);
  return memory::allocationCount() - before;
}

// A NaN's sign and payload carry no value, and which one an operation with a NaN operand
// returns depends on the operand order the compiler chose, so every NaN reads as one pattern.
std::vector<uint16_t> bits16(const Array& a) {
  Array c = contiguous(a);
  c.eval();
  const auto* p = static_cast<const uint16_t*>(c.rawData());
  std::vector<uint16_t> bits(p, p + c.size());
  const uint16_t exponent = a.dtype() == bfloat16 ? 0x7F80 : a.dtype() == float16 ? 0x7C00 : 0;
  if (exponent != 0)
    for (uint16_t& b : bits)
      if ((b & exponent) == exponent && (b & ~exponent & 0x7FFF) != 0) b = 0x7FFF;
  return bits;
}

void expectSameBits(const Array& fused, const Array& plain) {
  ASSERT_EQ(fused.dtype(), plain.dtype());
  ASSERT_EQ(fused.shape(), plain.shape());
  if (sizeOf(plain.dtype()) == 2) {
    EXPECT_EQ(bits16(fused), bits16(plain));
  } else {
    const auto f = astype(fused, float32).toVector<float>(), p = astype(plain, float32).toVector<float>();
    ASSERT_EQ(f.size(), p.size());
    for (size_t i = 0; i < f.size(); ++i) {
      if (std::isnan(f[i]) && std::isnan(p[i])) continue;
      EXPECT_EQ(std::bit_cast<uint32_t>(f[i]), std::bit_cast<uint32_t>(p[i])) << "element " << i;
    }
  }
}

TEST(Compile, ElementwiseChainsFuseWithTheSameBits) {
  const Array x = test::randomArray({64, 48}, 1, float32, -2.0f, 2.0f), y = test::randomArray({64, 48}, 2);
  const Array row = test::randomArray({48}, 3), col = test::randomArray({64, 1}, 4);
  const Array xb = astype(x, bfloat16), yb = astype(y, bfloat16), xh = astype(x, float16);
  eval(xb, yb, xh);
  const std::vector<ChainCase> cases = {
      {"eight unary and binary ops",
       {x, y},
       [](const std::vector<Array>& a) {
         Array t = add(multiply(a[0], a[1]), 0.5f);
         t = tanh(subtract(exp(multiply(t, 0.1f)), a[1]));
         return divide(maximum(square(t), 0.01f), add(abs(a[0]), 1.0f));
       },
       1},
      {"broadcast operands and scalars",
       {x, row, col},
       [](const std::vector<Array>& a) { return silu(add(multiply(a[0], a[1]), subtract(a[2], 3.0f))); },
       1},
      {"bfloat16 rounds at every step",
       {xb, yb},
       [](const std::vector<Array>& a) {
         return multiply(gelu(add(a[0], a[1])), sigmoid(multiply(a[1], Array::scalar(1.7, bfloat16))));
       },
       1},
      {"casts inside the chain",
       {x, xh},
       [](const std::vector<Array>& a) {
         Array h = astype(multiply(a[0], 3.0f), bfloat16);
         return add(astype(square(h), float32), astype(a[1], float32));
       },
       1},
      {"comparisons and select",
       {x, y},
       [](const std::vector<Array>& a) { return where(greater(a[0], a[1]), exp(a[0]), negative(a[1])); },
       1},
      {"value used twice in the chain",
       {x},
       [](const std::vector<Array>& a) {
         Array s = sin(a[0]);
         return multiply(s, add(s, 1.0f));
       },
       1},
      {"strided input", {x}, [](const std::vector<Array>& a) { return rsqrt(add(square(transpose(a[0])), 1.0f)); }, 1},
      {"float to integer at the end",
       {x},
       [](const std::vector<Array>& a) { return astype(multiply(a[0], 100.0f), int32); },
       1},
      {"a reduction splits the chain",
       {x},
       [](const std::vector<Array>& a) { return exp(subtract(a[0], max(exp(a[0]), -1, true))); },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto one = [&](const std::vector<Array>& in) { return std::vector<Array>{c.f(in)}; };
    auto compiled = compile(one);
    const size_t plainBuffers = buffersFor([&] { return one(c.inputs); });
    const size_t fusedBuffers = buffersFor([&] { return compiled(c.inputs); });
    EXPECT_EQ(fusedBuffers, c.passes);
    EXPECT_LT(fusedBuffers, plainBuffers);
    expectSameBits(compiled(c.inputs)[0], one(c.inputs)[0]);
  }
}

// Every float operation, inside a chain and at its end, in each float dtype, over plain and
// strided inputs holding special values: the fused pass must take the numeric path the unfused
// op takes (vector lanes for plain buffers, scalar code otherwise) and round the same way.
TEST(Compile, EveryOperationGivesTheUnfusedBits) {
  std::vector<float> values = test::randomFloats(19 * 37, 11, -4.0f, 4.0f);
  const float specials[] = {0.0f,    -0.0f, 1e-40f, -1e-40f, INFINITY, -INFINITY, NAN,   100.0f,
                            -100.0f, 1e30f, 0.5f,   -1.0f,   1.0f,     3.0f,      -0.75f};
  for (size_t i = 0; i < std::size(specials); ++i) values[i * 41] = specials[i];
  const Array base = Array::fromVector(values, {19, 37}, float32);
  const Array other = test::randomArray({19, 37}, 12, float32, -3.0f, 3.0f);
  using Unary = Array (*)(const Array&);
  const std::vector<std::pair<const char*, std::function<Array(const Array&)>>> unaries = {
      {"negative", negative},
      {"abs", tensor::abs},
      {"sign", sign},
      {"square", square},
      {"sqrt", tensor::sqrt},
      {"rsqrt", rsqrt},
      {"reciprocal", reciprocal},
      {"exp", tensor::exp},
      {"expm1", tensor::expm1},
      {"log", tensor::log},
      {"log1p", tensor::log1p},
      {"log2", tensor::log2},
      {"log10", tensor::log10},
      {"sin", tensor::sin},
      {"cos", tensor::cos},
      {"tan", tensor::tan},
      {"arctan", arctan},
      {"sinh", tensor::sinh},
      {"cosh", tensor::cosh},
      {"tanh", tensor::tanh},
      {"erf", tensor::erf},
      {"erfinv", erfinv},
      {"sigmoid", sigmoid},
      {"floor", tensor::floor},
      {"ceil", tensor::ceil},
      {"round", [](const Array& a) { return tensor::round(a); }},
      {"relu", relu},
      {"silu", silu},
      {"gelu", gelu},
      {"geluApprox", geluApprox},
      {"geluFastApprox", geluFastApprox},
      {"elu", [](const Array& a) { return elu(a, 0.7); }},
      {"softplus", softplus},
      {"leakyRelu", [](const Array& a) { return leakyRelu(a, 0.2); }},
      {"logSigmoid", logSigmoid},
      {"mish", mish},
      {"nanToNum", [](const Array& a) { return nanToNum(a); }},
      {"isnan", static_cast<Unary>(isnan)},
      {"isinf", static_cast<Unary>(isinf)},
      {"isfinite", isfinite},
      {"logicalNot", logicalNot}};
  const std::vector<std::pair<const char*, std::function<Array(const Array&, const Array&)>>> binaries = {
      {"add", add},
      {"subtract", subtract},
      {"multiply", multiply},
      {"divide", divide},
      {"floorDivide", floorDivide},
      {"remainder", remainder},
      {"power", power},
      {"maximum", maximum},
      {"minimum", minimum},
      {"arctan2", arctan2},
      {"equal", equal},
      {"less", less},
      {"greaterEqual", greaterEqual},
      {"logicalAnd", logicalAnd}};
  for (Dtype dtype : {float32, bfloat16, float16}) {
    for (bool strided : {false, true}) {
      Array x = astype(base, dtype), y = astype(other, dtype);
      if (strided) {
        x = transpose(astype(transpose(base), dtype));
        y = transpose(astype(transpose(other), dtype));
      }
      eval(x, y);
      SCOPED_TRACE(std::string(dtypeName(dtype)) + (strided ? " strided" : " plain"));
      auto check = [&](const char* name, const ArrayFunction& f) {
        SCOPED_TRACE(name);
        expectSameBits(compile(f)({x, y})[0], f({x, y})[0]);
      };
      for (const auto& [name, op] : unaries) {
        check(name, [op = op](const std::vector<Array>& a) {
          return std::vector<Array>{add(astype(op(a[0]), a[0].dtype()), 0.5f)};
        });
        check(name, [op = op](const std::vector<Array>& a) { return std::vector<Array>{op(multiply(a[0], 1.5f))}; });
      }
      for (const auto& [name, op] : binaries) {
        check(name, [op = op](const std::vector<Array>& a) {
          return std::vector<Array>{add(astype(op(a[0], a[1]), a[0].dtype()), 0.5f)};
        });
        check(name, [op = op](const std::vector<Array>& a) {
          return std::vector<Array>{op(multiply(a[0], 1.5f), exp(a[1]))};
        });
      }
    }
  }
}

// Chains longer than the pass's blocks, tiles and per-thread chunks, with runs that end inside a
// block and chunks that start inside a run, broadcast rows
// and columns, register steps next to lane and rounding steps: the same bits as unfused at every
// thread count.
TEST(Compile, LongChainsGiveTheUnfusedBitsAtEveryThreadCount) {
  const Array x = test::randomArray({33, 4099}, 21, float32, -3.0f, 3.0f), row = test::randomArray({4099}, 22);
  const Array col = test::randomArray({33, 1}, 23), xt = transpose(test::randomArray({4099, 33}, 24));
  const std::vector<std::pair<const char*, ArrayFunction>> chains = {
      {"register steps only",
       [](const std::vector<Array>& a) {
         Array t = maximum(subtract(add(multiply(a[0], 1.5f), 0.25f), a[1]), -0.5f);
         t = minimum(add(multiply(abs(t), a[2]), a[0]), 2.0f);
         return std::vector<Array>{divide(square(negative(t)), add(relu(a[1]), 1.0f))};
       }},
      {"register steps around lane and rounding steps",
       [](const std::vector<Array>& a) {
         Array t = exp(multiply(add(a[0], a[3]), 0.5f));
         Array h = astype(multiply(t, a[1]), bfloat16);
         t = add(multiply(astype(silu(h), float32), a[2]), t);
         return std::vector<Array>{astype(maximum(subtract(t, a[3]), 0.0f), bfloat16)};
       }},
  };
  const int saved = backend::threadCount();
  for (const auto& [name, f] : chains) {
    SCOPED_TRACE(name);
    const Array plain = f({x, row, col, xt})[0];
    for (int threads : {1, 2, 5}) {
      SCOPED_TRACE(threads);
      backend::setThreadCount(threads);
      expectSameBits(compile(f)({x, row, col, xt})[0], plain);
    }
  }
  backend::setThreadCount(saved);
}

// Values the caller keeps, outputs of the function and values other graphs use are not folded
// away: each is still computed once, with its own buffer.
TEST(Compile, ValuesSeenOutsideTheChainKeepTheirBuffers) {
  const Array x = test::randomArray({32}, 5);
  Array kept;
  auto f = compile([&](const std::vector<Array>& in) {
    kept = exp(in[0]);
    Array mid = multiply(kept, 2.0f);
    return std::vector<Array>{add(mid, 1.0f), sqrt(abs(mid))};
  });
  const size_t buffers = buffersFor([&] { return f({x}); });
  // kept, mid (two consumers in different chains) and the two outputs.
  EXPECT_EQ(buffers, 4u);
  auto out = f({x});
  expectSameBits(out[0], add(multiply(exp(x), 2.0f), 1.0f));
  expectSameBits(out[1], sqrt(abs(multiply(exp(x), 2.0f))));
  expectSameBits(kept, exp(x));
}

TEST(Compile, NewShapesAndShapelessCallsRebuild) {
  int calls = 0;
  auto body = [&](const std::vector<Array>& in) {
    ++calls;
    return std::vector<Array>{add(multiply(in[0], in[1]), 1.0f)};
  };
  for (bool shapeless : {false, true}) {
    auto f = compile(body, shapeless);
    for (int64_t n : {2, 7, 1, 7}) {
      const Array a = test::randomArray({n, 3}, uint32_t(n)), b = test::randomArray({3}, 9);
      expectSameBits(f({a, b})[0], body({a, b})[0]);
    }
    // A new dtype too.
    const Array h = astype(test::randomArray({4}, 1), float16);
    expectSameBits(f({h, h})[0], body({h, h})[0]);
  }
  EXPECT_EQ(calls, 20) << "the function runs on every call";
  // Switched off, the compiled function is the plain one.
  auto f = compile(body);
  const Array a = test::randomArray({3}, 1);
  disableCompile();
  const size_t off = buffersFor([&] { return f({a, a}); });
  enableCompile();
  EXPECT_EQ(off, 2u);
}

// An optimizer-style update over state: the new parameters and moments are fused too and equal
// the uncompiled update bit for bit.
TEST(Compile, StateUpdatesAreFused) {
  struct Sgd {
    Array w, m;
    void step(const Array& g) {
      m = add(multiply(m, 0.9f), multiply(g, 0.1f));
      w = subtract(w, multiply(add(m, multiply(w, 0.01f)), 0.05f));
    }
  };
  const Array w0 = test::randomArray({256}, 7), g = test::randomArray({256}, 8), m0 = zeros({256});
  m0.eval();
  Sgd plain{w0, m0}, fused{w0, m0};
  auto update = compile(
      [&](const std::vector<Array>& in) {
        fused.step(in[0]);
        return std::vector<Array>{sum(fused.w)};
      },
      {[&] {
        return std::vector<Array>{fused.w, fused.m};
      }});
  for (int i = 0; i < 3; ++i) {
    plain.step(g);
    auto loss = update({g});
    const size_t before = memory::allocationCount();
    eval(loss[0], fused.w, fused.m);
    // One pass each for the moment and the weights, one for the sum.
    EXPECT_EQ(memory::allocationCount() - before, 3u);
    expectSameBits(fused.w, plain.w);
    expectSameBits(fused.m, plain.m);
  }
}

// Inside a traced function the graph must keep its steps for the backward pass.
TEST(Compile, DifferentiatesThroughCompiledFunctions) {
  auto f = compile([](const std::vector<Array>& in) { return std::vector<Array>{multiply(sin(in[0]), in[0])}; });
  const Array x = test::randomArray({5}, 3);
  auto g = grad([&](const std::vector<Array>& in) { return std::vector<Array>{sum(f(in)[0])}; })({x});
  test::expectNear(g[0].toVector<float>(), add(sin(x), multiply(x, cos(x))).toVector<float>(), 1e-6f);
  // And a compiled gradient step equals the plain one.
  auto step = [](const std::vector<Array>& in) {
    auto gr = grad([](const std::vector<Array>& p) { return std::vector<Array>{sum(square(tanh(p[0])))}; })(in);
    return std::vector<Array>{subtract(in[0], multiply(gr[0], 0.1f))};
  };
  expectSameBits(compile(step)({x})[0], step({x})[0]);
}

}  // namespace
}  // namespace tensor
