// Element-wise operations: one primitive per arity with the operation as a tag; the loops compute in
// float for floating dtypes (half precision rounded once on store) and in 64-bit integers otherwise.
#include <cmath>
#include <initializer_list>
#include <optional>

#include "Tensor/Core/FastMath.h"
#include "Tensor/Ops/OpsCommon.h"

namespace tensor {

namespace detail {

float erfinvf(float y);

namespace {

enum class U {
  Copy,
  Negative,
  Abs,
  Sign,
  Square,
  Sqrt,
  Rsqrt,
  Reciprocal,
  Exp,
  Expm1,
  Log,
  Log1p,
  Log2,
  Log10,
  Sin,
  Cos,
  Tan,
  Arctan,
  Sinh,
  Cosh,
  Tanh,
  Erf,
  Erfinv,
  Sigmoid,
  Floor,
  Ceil,
  Round,
  LogicalNot,
  IsNan,
  IsInf,
  IsFinite,
  Relu,
  Silu,
  Gelu,
  GeluApprox,
  GeluFast,
  Elu,
  Softplus,
  LeakyRelu,
  LogSigmoid,
  Mish,
  NanToNum,
  BitwiseInvert
};

inline float sigmoidf(float x) { return fastSigmoid(x); }

// The ops the backend computes in vector lanes (over contiguous floating-point data).
std::optional<backend::UnaryMath> vectorMath(U op) {
  switch (op) {
    case U::Exp:
      return backend::UnaryMath::Exp;
    case U::Sigmoid:
      return backend::UnaryMath::Sigmoid;
    case U::Silu:
      return backend::UnaryMath::Silu;
    case U::Tanh:
      return backend::UnaryMath::Tanh;
    case U::Erf:
      return backend::UnaryMath::Erf;
    case U::Gelu:
      return backend::UnaryMath::Gelu;
    case U::GeluApprox:
      return backend::UnaryMath::GeluApprox;
    case U::GeluFast:
      return backend::UnaryMath::GeluFast;
    case U::Sin:
      return backend::UnaryMath::Sin;
    case U::Cos:
      return backend::UnaryMath::Cos;
    default:
      return std::nullopt;
  }
}
inline float softplusf(float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); }

// A float32 operation with a register form over plain float32 operands (of the output's shape, or
// single values): one pass of the backend's register code, the same bits as the scalar loop.
bool registerPass(ArrayNode& out, std::initializer_list<const ArrayNode*> in) {
  backend::LaneOp lane;
  if (out.dtype != Dtype::Float32 || !backend::lanePrograms() || !out.primitive->laneOp(out, lane)) return false;
  const float* operand[2] = {nullptr, nullptr};
  bool scalar[2] = {false, false};
  size_t k = 0;
  for (const ArrayNode* n : in) {
    if (n->dtype != Dtype::Float32) return false;
    scalar[k] = n->size() == 1;
    if (!scalar[k] && !(n->shape == out.shape && n->rowContiguous())) return false;
    operand[k++] = reinterpret_cast<const float*>(n->bytes());
  }
  Array o = makeEvaluated(out.shape, out.dtype);
  float* r = reinterpret_cast<float*>(o.node()->bytes());
  backend::parallelFor(out.size(), int64_t(1) << 14, [&](int64_t b, int64_t e) {
    // A single value is read at its one place; an operand of the output's shape from element b on.
    const auto from = [&](int k) { return operand[k] && !scalar[k] ? operand[k] + b : operand[k]; };
    const backend::LaneStep step{lane, from(0), from(1), scalar[0], scalar[1]};
    backend::laneProgram(&step, 1, e - b, r + b);
  });
  out.setContiguousData(o.node()->buffer);
  return true;
}

class Unary : public Primitive {
 public:
  U op;
  double p0 = 0, p1 = 0, p2 = 0;
  explicit Unary(U o) : op(o) {}
  const char* name() const override { return op == U::Copy ? "Copy" : "Unary"; }

  template <typename C, typename F>
  void run(const ArrayNode& in, ArrayNode& out, F f) {
    Array o = makeEvaluated(out.shape, out.dtype);
    mapStrided<C, 1>(out.shape, {viewOf(in, out.shape)}, out.dtype, o.node()->bytes(),
                     [&](const C* const* a, C* r, int64_t n) {
                       const C* x = a[0];
                       for (int64_t i = 0; i < n; ++i) r[i] = f(x[i]);
                     });
    out.setContiguousData(o.node()->buffer);
  }

  template <typename C>
  void runInt(const ArrayNode& in, ArrayNode& out) {
    switch (op) {
      case U::Copy:
        return run<C>(in, out, [](C x) { return x; });
      case U::Negative:
        return run<C>(in, out, [](C x) { return C(0) - x; });
      case U::Abs:
        return run<C>(in, out, [](C x) {
          if constexpr (std::is_signed_v<C>)
            return x < 0 ? -x : x;
          else
            return x;
        });
      case U::Sign:
        return run<C>(in, out, [](C x) { return C(x > C(0)) - C(x < C(0)); });
      case U::Square:
        return run<C>(in, out, [](C x) { return x * x; });
      case U::LogicalNot:
        return run<C>(in, out, [](C x) { return C(x == C(0)); });
      case U::IsNan:
      case U::IsInf:
        return run<C>(in, out, [](C) { return C(0); });
      case U::IsFinite:
        return run<C>(in, out, [](C) { return C(1); });
      case U::Relu:
        return run<C>(in, out, [](C x) { return x > C(0) ? x : C(0); });
      case U::Floor:
      case U::Ceil:
      case U::Round:
      case U::NanToNum:
        return run<C>(in, out, [](C x) { return x; });
      case U::BitwiseInvert:
        return run<C>(in, out, [](C x) { return ~x; });
      default:
        throw TensorError("unary operation not defined for integers");
    }
  }

  // Calls visit with the float function of the operation.
  template <typename Visit>
  void withFloatFn(Visit&& visit) const {
    using C = float;
    const float a0 = float(p0), a1 = float(p1), a2 = float(p2);
    switch (op) {
      case U::Copy:
        return visit([](C x) { return x; });
      case U::Negative:
        return visit([](C x) { return -x; });
      case U::Abs:
        return visit([](C x) { return std::fabs(x); });
      case U::Sign:
        return visit([](C x) { return x != x ? x : C(x > 0) - C(x < 0); });
      case U::Square:
        return visit([](C x) { return x * x; });
      case U::Sqrt:
        return visit([](C x) { return std::sqrt(x); });
      case U::Rsqrt:
        return visit([](C x) { return 1.0f / std::sqrt(x); });
      case U::Reciprocal:
        return visit([](C x) { return 1.0f / x; });
      case U::Exp:
        return visit([](C x) { return fastExp(x); });
      case U::Expm1:
        return visit([](C x) { return std::expm1(x); });
      case U::Log:
        return visit([](C x) { return std::log(x); });
      case U::Log1p:
        return visit([](C x) { return std::log1p(x); });
      case U::Log2:
        return visit([](C x) { return std::log2(x); });
      case U::Log10:
        return visit([](C x) { return std::log10(x); });
      case U::Sin:
        return visit([](C x) { return std::sin(x); });
      case U::Cos:
        return visit([](C x) { return std::cos(x); });
      case U::Tan:
        return visit([](C x) { return std::tan(x); });
      case U::Arctan:
        return visit([](C x) { return std::atan(x); });
      case U::Sinh:
        return visit([](C x) { return std::sinh(x); });
      case U::Cosh:
        return visit([](C x) { return std::cosh(x); });
      case U::Tanh:
        return visit([](C x) { return fastTanh(x); });
      case U::Erf:
        return visit([](C x) { return std::erf(x); });
      case U::Erfinv:
        return visit([](C x) { return erfinvf(x); });
      case U::Sigmoid:
        return visit([](C x) { return sigmoidf(x); });
      case U::Floor:
        return visit([](C x) { return std::floor(x); });
      case U::Ceil:
        return visit([](C x) { return std::ceil(x); });
      case U::Round:
        return visit([](C x) { return std::nearbyint(x); });
      case U::LogicalNot:
        return visit([](C x) { return C(x == 0); });
      case U::IsNan:
        return visit([](C x) { return C(x != x); });
      case U::IsInf:
        return visit([](C x) { return C(std::isinf(x)); });
      case U::IsFinite:
        return visit([](C x) { return C(std::isfinite(x)); });
      case U::Relu:
        return visit([](C x) { return x > 0 ? x : (x != x ? x : 0.0f); });
      case U::Silu:
        return visit([](C x) { return x * sigmoidf(x); });
      case U::Gelu:
        return visit([](C x) { return 0.5f * x * (1.0f + fastErf(x * 0.70710678118654752f)); });
      case U::GeluApprox:
        return visit(
            [](C x) { return 0.5f * x * (1.0f + fastTanh(0.7978845608028654f * (x + 0.044715f * x * x * x))); });
      case U::GeluFast:
        return visit([](C x) { return x * sigmoidf(1.702f * x); });
      case U::Elu:
        return visit([a0](C x) { return x > 0 ? x : a0 * std::expm1(x); });
      case U::Softplus:
        return visit([](C x) { return softplusf(x); });
      case U::LeakyRelu:
        return visit([a0](C x) { return x >= 0 ? x : a0 * x; });
      case U::LogSigmoid:
        return visit([](C x) { return -softplusf(-x); });
      case U::Mish:
        return visit([](C x) { return x * std::tanh(softplusf(x)); });
      case U::NanToNum:
        return visit([a0, a1, a2](C x) {
          if (x != x) return a0;
          if (std::isinf(x)) return x > 0 ? a1 : a2;
          return x;
        });
      default:
        throw TensorError("unary operation not defined for floats");
    }
  }

  void runFloat(const ArrayNode& in, ArrayNode& out) {
    withFloatFn([&](auto f) { run<float>(in, out, f); });
  }

  bool fusable(const ArrayNode& node) const override {
    const Dtype in = node.inputs[0]->dtype;
    return (isFloating(in) || isFloating(node.dtype)) && !(op == U::Copy && in == node.dtype);
  }
  bool laneOp(const ArrayNode& node, backend::LaneOp& lane) const override {
    if (node.dtype != Dtype::Float32 || node.inputs[0]->dtype != Dtype::Float32) return false;
    switch (op) {
      case U::Negative:
        lane = backend::LaneOp::Negative;
        return true;
      case U::Abs:
        lane = backend::LaneOp::Abs;
        return true;
      case U::Square:
        lane = backend::LaneOp::Square;
        return true;
      case U::Relu:
        lane = backend::LaneOp::Relu;
        return true;
      default:
        return false;
    }
  }
  void applyFloat(const float* const* in, float* r, int64_t n, Dtype dtype, bool plainInput) const override {
    // The unfused op computes plain buffers in vector lanes, whose math differs from the scalar
    // forms in the last bits. Each lane's value depends only on its own element, so the run goes
    // through the same lanes in the node's dtype (the lanes' own rounding to bfloat16/float16).
    if (plainInput)
      if (const auto math = vectorMath(op)) {
        if (dtype == Dtype::Float32) {
          if (backend::unaryMath(*math, dtype, n, in[0], r)) return;
        } else {
          // The scratch holds a run of 16-bit values only: float32 never comes here.
          alignas(64) uint16_t half[kRun];
          bool done = true;
          for (int64_t i = 0; i < n && done; i += kRun) {
            const int64_t m = std::min(kRun, n - i);
            storeRun<float>(dtype, reinterpret_cast<char*>(half), in[0] + i, m);
            done = backend::unaryMath(*math, dtype, m, half, half);
            if (done) loadRun<float>(dtype, reinterpret_cast<const char*>(half), 1, m, r + i);
          }
          if (done) return;
        }
      }
    withFloatFn([&](auto f) {
      const float* x = in[0];
      for (int64_t i = 0; i < n; ++i) r[i] = f(x[i]);
    });
  }

  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    const ArrayNode& in = *inputs[0].node();
    if (op == U::Copy && in.dtype == out.dtype) {
      Array o = makeEvaluated(out.shape, out.dtype);
      copyStrided(out.shape, viewOf(in, out.shape), out.dtype, o.node()->bytes());
      out.setContiguousData(o.node()->buffer);
      return;
    }
    if (isFloating(in.dtype) && in.dtype == out.dtype && in.shape == out.shape && in.rowContiguous()) {
      if (const auto math = vectorMath(op)) {
        Array o = makeEvaluated(out.shape, out.dtype);
        if (backend::unaryMath(*math, out.dtype, out.size(), in.bytes(), o.node()->bytes())) {
          out.setContiguousData(o.node()->buffer);
          return;
        }
      }
    }
    if (registerPass(out, {&in})) return;
    if (isFloating(in.dtype) || isFloating(out.dtype)) return runFloat(in, out);
    if (computeKind(in.dtype) == ComputeKind::Unsigned) return runInt<uint64_t>(in, out);
    return runInt<int64_t>(in, out);
  }

  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array& y,
                         const std::vector<int>&) override {
    const Array& x = inputs[0];
    const Dtype t = g.dtype();
    auto c = [t](double v) { return Array::scalar(v, t); };
    switch (op) {
      case U::Copy:
        return {g};
      case U::Negative:
        return {negative(g)};
      case U::Abs:
        return {multiply(g, sign(x))};
      case U::Sign:
      case U::Floor:
      case U::Ceil:
      case U::Round:
        return {zerosLike(g)};
      case U::Square:
        return {multiply(g, multiply(c(2.0), x))};
      case U::Sqrt:
        return {divide(multiply(g, c(0.5)), y)};
      case U::Rsqrt:
        return {multiply(multiply(g, c(-0.5)), multiply(y, square(y)))};
      case U::Reciprocal:
        return {negative(multiply(g, square(y)))};
      case U::Exp:
        return {multiply(g, y)};
      case U::Expm1:
        return {multiply(g, add(y, c(1.0)))};
      case U::Log:
        return {divide(g, x)};
      case U::Log1p:
        return {divide(g, add(x, c(1.0)))};
      case U::Log2:
        return {divide(g, multiply(x, c(0.69314718055994531)))};
      case U::Log10:
        return {divide(g, multiply(x, c(2.3025850929940457)))};
      case U::Sin:
        return {multiply(g, cos(x))};
      case U::Cos:
        return {negative(multiply(g, sin(x)))};
      case U::Tan:
        return {multiply(g, add(c(1.0), square(y)))};
      case U::Arctan:
        return {divide(g, add(c(1.0), square(x)))};
      case U::Sinh:
        return {multiply(g, cosh(x))};
      case U::Cosh:
        return {multiply(g, sinh(x))};
      case U::Tanh:
        return {multiply(g, subtract(c(1.0), square(y)))};
      case U::Erf:
        return {multiply(g, multiply(c(1.1283791670955126), exp(negative(square(x)))))};
      case U::Erfinv:
        return {multiply(g, multiply(c(0.88622692545275801), exp(square(y))))};
      case U::Sigmoid:
        return {multiply(g, multiply(y, subtract(c(1.0), y)))};
      case U::Relu:
        return {multiply(g, astype(greater(x, c(0.0)), t))};
      case U::Silu: {
        Array s = sigmoid(x);
        return {multiply(g, multiply(s, add(c(1.0), multiply(x, subtract(c(1.0), s)))))};
      }
      case U::Gelu: {
        Array cdf = multiply(c(0.5), add(c(1.0), erf(multiply(x, c(0.70710678118654752)))));
        Array pdf = multiply(c(0.3989422804014327), exp(multiply(c(-0.5), square(x))));
        return {multiply(g, add(cdf, multiply(x, pdf)))};
      }
      case U::GeluApprox: {
        const double k = 0.7978845608028654, a = 0.044715;
        Array th = tanh(multiply(c(k), add(x, multiply(c(a), multiply(x, square(x))))));
        Array inner = multiply(c(k), add(c(1.0), multiply(c(3.0 * a), square(x))));
        Array d = add(multiply(c(0.5), add(c(1.0), th)),
                      multiply(multiply(c(0.5), x), multiply(subtract(c(1.0), square(th)), inner)));
        return {multiply(g, d)};
      }
      case U::GeluFast: {
        Array s = sigmoid(multiply(c(1.702), x));
        return {multiply(g, add(s, multiply(multiply(c(1.702), x), multiply(s, subtract(c(1.0), s)))))};
      }
      case U::Elu:
        return {multiply(g, where(greater(x, c(0.0)), c(1.0), add(y, c(p0))))};
      case U::Softplus:
        return {multiply(g, sigmoid(x))};
      case U::LeakyRelu:
        return {multiply(g, where(greaterEqual(x, c(0.0)), c(1.0), c(p0)))};
      case U::LogSigmoid:
        return {multiply(g, sigmoid(negative(x)))};
      case U::Mish: {
        Array th = tanh(softplus(x));
        return {multiply(g, add(th, multiply(x, multiply(subtract(c(1.0), square(th)), sigmoid(x)))))};
      }
      case U::NanToNum:
        return {where(isfinite(x), g, c(0.0))};
      default:
        throw TensorError("no gradient for this unary operation");
    }
  }
};

Array unary(const Array& a, U op, Dtype outDtype, double p0 = 0, double p1 = 0, double p2 = 0) {
  auto p = std::make_shared<Unary>(op);
  p->p0 = p0;
  p->p1 = p1;
  p->p2 = p2;
  return makeArray(a.shape(), outDtype, p, {a});
}

// Float ops on integer inputs give float32.
Dtype floatResult(Dtype d) { return isFloating(d) ? d : Dtype::Float32; }

Array unaryFloat(const Array& a, U op, const char* name) {
  need(a, name);
  return unary(a, op, floatResult(a.dtype()));
}
Array unarySame(const Array& a, U op, const char* name) {
  need(a, name);
  return unary(a, op, a.dtype());
}

enum class B {
  Add,
  Subtract,
  Multiply,
  Divide,
  FloorDivide,
  Remainder,
  Power,
  Maximum,
  Minimum,
  Arctan2,
  Equal,
  NotEqual,
  Less,
  LessEqual,
  Greater,
  GreaterEqual,
  LogicalAnd,
  LogicalOr,
  BitwiseAnd,
  BitwiseOr,
  LeftShift,
  RightShift
};

template <typename C>
inline C ipow(C base, C e) {
  if constexpr (std::is_signed_v<C>)
    if (e < 0) return base == 1 ? 1 : (base == -1 ? (e % 2 ? -1 : 1) : 0);
  C r = 1;
  while (e > 0) {
    if (e & 1) r *= base;
    base *= base;
    e >>= 1;
  }
  return r;
}

class Binary : public Primitive {
 public:
  B op;
  Dtype computeDtype;
  Binary(B o, Dtype c) : op(o), computeDtype(c) {}
  const char* name() const override { return "Binary"; }

  template <typename C, typename F>
  void run(const ArrayNode& a, const ArrayNode& b, ArrayNode& out, F f) {
    Array o = makeEvaluated(out.shape, out.dtype);
    mapStrided<C, 2>(out.shape, {viewOf(a, out.shape), viewOf(b, out.shape)}, out.dtype, o.node()->bytes(),
                     [&](const C* const* in, C* r, int64_t n) {
                       const C* x = in[0];
                       const C* y = in[1];
                       for (int64_t i = 0; i < n; ++i) r[i] = f(x[i], y[i]);
                     });
    out.setContiguousData(o.node()->buffer);
  }

  // Calls visit with the function of the operations that integers and floats share.
  template <typename C, typename Visit>
  bool commonFn(Visit&& visit) const {
    switch (op) {
      case B::Add:
        visit([](C x, C y) { return x + y; });
        return true;
      case B::Subtract:
        visit([](C x, C y) { return x - y; });
        return true;
      case B::Multiply:
        visit([](C x, C y) { return x * y; });
        return true;
      case B::Equal:
        visit([](C x, C y) { return C(x == y); });
        return true;
      case B::NotEqual:
        visit([](C x, C y) { return C(x != y); });
        return true;
      case B::Less:
        visit([](C x, C y) { return C(x < y); });
        return true;
      case B::LessEqual:
        visit([](C x, C y) { return C(x <= y); });
        return true;
      case B::Greater:
        visit([](C x, C y) { return C(x > y); });
        return true;
      case B::GreaterEqual:
        visit([](C x, C y) { return C(x >= y); });
        return true;
      case B::LogicalAnd:
        visit([](C x, C y) { return C(x != C(0) && y != C(0)); });
        return true;
      case B::LogicalOr:
        visit([](C x, C y) { return C(x != C(0) || y != C(0)); });
        return true;
      default:
        return false;
    }
  }

  template <typename C>
  bool common(const ArrayNode& a, const ArrayNode& b, ArrayNode& out) {
    return commonFn<C>([&](auto f) { run<C>(a, b, out, f); });
  }

  template <typename C>
  void runInt(const ArrayNode& a, const ArrayNode& b, ArrayNode& out) {
    if (common<C>(a, b, out)) return;
    switch (op) {
      case B::FloorDivide:
        return run<C>(a, b, out, [](C x, C y) {
          if (y == 0) return C(0);
          C q = x / y;
          if constexpr (std::is_signed_v<C>)
            if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
          return q;
        });
      case B::Remainder:
        return run<C>(a, b, out, [](C x, C y) {
          if (y == 0) return C(0);
          C r = x % y;
          if constexpr (std::is_signed_v<C>)
            if (r != 0 && ((r < 0) != (y < 0))) r += y;
          return r;
        });
      case B::Power:
        return run<C>(a, b, out, [](C x, C y) { return ipow<C>(x, y); });
      case B::Maximum:
        return run<C>(a, b, out, [](C x, C y) { return x > y ? x : y; });
      case B::Minimum:
        return run<C>(a, b, out, [](C x, C y) { return x < y ? x : y; });
      case B::BitwiseAnd:
        return run<C>(a, b, out, [](C x, C y) { return x & y; });
      case B::BitwiseOr:
        return run<C>(a, b, out, [](C x, C y) { return x | y; });
      case B::LeftShift:
        return run<C>(a, b, out, [](C x, C y) { return y >= 64 || y < 0 ? C(0) : C(x << y); });
      case B::RightShift:
        return run<C>(a, b, out, [](C x, C y) { return y >= 64 || y < 0 ? C(x < 0 ? -1 : 0) : C(x >> y); });
      default:
        throw TensorError("binary operation not defined for integers");
    }
  }

  template <typename Visit>
  void withFloatFn(Visit&& visit) const {
    using C = float;
    if (commonFn<C>(visit)) return;
    switch (op) {
      case B::Divide:
        return visit([](C x, C y) { return x / y; });
      case B::FloorDivide:
        return visit([](C x, C y) { return std::floor(x / y); });
      case B::Remainder:
        return visit([](C x, C y) {
          C r = std::fmod(x, y);
          if (r != 0 && ((r < 0) != (y < 0))) r += y;
          return r;
        });
      case B::Power:
        return visit([](C x, C y) { return std::pow(x, y); });
      case B::Maximum:
        return visit([](C x, C y) { return x != x ? x : (y != y ? y : (x > y ? x : y)); });
      case B::Minimum:
        return visit([](C x, C y) { return x != x ? x : (y != y ? y : (x < y ? x : y)); });
      case B::Arctan2:
        return visit([](C x, C y) { return std::atan2(x, y); });
      default:
        throw TensorError("bitwise operation on floating-point arrays");
    }
  }

  void runFloat(const ArrayNode& a, const ArrayNode& b, ArrayNode& out) {
    withFloatFn([&](auto f) { run<float>(a, b, out, f); });
  }

  bool fusable(const ArrayNode&) const override { return isFloating(computeDtype); }
  bool laneOp(const ArrayNode& node, backend::LaneOp& lane) const override {
    if (computeDtype != Dtype::Float32 || node.dtype != Dtype::Float32) return false;
    switch (op) {
      case B::Add:
        lane = backend::LaneOp::Add;
        return true;
      case B::Subtract:
        lane = backend::LaneOp::Subtract;
        return true;
      case B::Multiply:
        lane = backend::LaneOp::Multiply;
        return true;
      case B::Divide:
        lane = backend::LaneOp::Divide;
        return true;
      case B::Maximum:
        lane = backend::LaneOp::Maximum;
        return true;
      case B::Minimum:
        lane = backend::LaneOp::Minimum;
        return true;
      default:
        return false;
    }
  }
  void applyFloat(const float* const* in, float* r, int64_t n, Dtype, bool) const override {
    withFloatFn([&](auto f) {
      const float* x = in[0];
      const float* y = in[1];
      for (int64_t i = 0; i < n; ++i) r[i] = f(x[i], y[i]);
    });
  }

  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    const ArrayNode& a = *inputs[0].node();
    const ArrayNode& b = *inputs[1].node();
    if (registerPass(out, {&a, &b})) return;
    if (isFloating(computeDtype)) return runFloat(a, b, out);
    if (computeKind(computeDtype) == ComputeKind::Unsigned) return runInt<uint64_t>(a, b, out);
    return runInt<int64_t>(a, b, out);
  }

  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array& y,
                         const std::vector<int>& argnums) override {
    const Array& a = inputs[0];
    const Array& b = inputs[1];
    const Dtype t = g.dtype();
    auto c = [t](double v) { return Array::scalar(v, t); };
    std::vector<Array> out;
    for (int arg : argnums) {
      const bool first = arg == 0;
      Array r;
      switch (op) {
        case B::Add:
          r = g;
          break;
        case B::Subtract:
          r = first ? g : negative(g);
          break;
        case B::Multiply:
          r = multiply(g, first ? b : a);
          break;
        case B::Divide:
          r = first ? divide(g, b) : negative(divide(multiply(g, y), b));
          break;
        case B::Power:
          r = first ? multiply(g, multiply(b, power(a, subtract(b, c(1.0)))))
                    : where(greater(a, c(0.0)), multiply(g, multiply(y, log(a))), c(0.0));
          break;
        case B::Maximum:
          r = where(first ? greater(a, b) : lessEqual(a, b), g, c(0.0));
          break;
        case B::Minimum:
          r = where(first ? less(a, b) : greaterEqual(a, b), g, c(0.0));
          break;
        case B::Arctan2: {
          Array d = add(square(a), square(b));
          r = first ? divide(multiply(g, b), d) : negative(divide(multiply(g, a), d));
          break;
        }
        case B::Remainder:
          r = first ? g : negative(multiply(g, floor(divide(a, b))));
          break;
        case B::FloorDivide:
          r = zerosLike(g);
          break;
        default:
          throw TensorError("no gradient for this binary operation");
      }
      out.push_back(sumToShape(r, inputs[arg].shape()));
    }
    return out;
  }
};

Array binary(Array a, Array b, B op, const char* name) {
  need(a, name);
  need(b, name);
  Dtype t = promoteOperands(a, b);
  const Shape shape = broadcastShapes(a.shape(), b.shape(), name);
  Dtype outDtype = t;
  Dtype compute = t;
  switch (op) {
    case B::Divide:
    case B::Arctan2:
      if (!isFloating(t)) outDtype = compute = Dtype::Float32;
      break;
    case B::Equal:
    case B::NotEqual:
    case B::Less:
    case B::LessEqual:
    case B::Greater:
    case B::GreaterEqual:
    case B::LogicalAnd:
    case B::LogicalOr:
      outDtype = Dtype::Bool;
      break;
    case B::BitwiseAnd:
    case B::BitwiseOr:
    case B::LeftShift:
    case B::RightShift:
      if (isFloating(t)) throw TensorError(std::string(name) + ": floating-point operands");
      break;
    default:
      break;
  }
  return makeArray(shape, outDtype, std::make_shared<Binary>(op, compute), {a, b});
}

class Select : public Primitive {
 public:
  const char* name() const override { return "Select"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    Array o = makeEvaluated(out.shape, out.dtype);
    auto go = [&](auto* tag) {
      using C = std::remove_pointer_t<decltype(tag)>;
      mapStrided<C, 3>(out.shape,
                       {viewOf(inputs[0], out.shape), viewOf(inputs[1], out.shape), viewOf(inputs[2], out.shape)},
                       out.dtype, o.node()->bytes(), [](const C* const* in, C* r, int64_t n) {
                         for (int64_t i = 0; i < n; ++i) r[i] = in[0][i] != C(0) ? in[1][i] : in[2][i];
                       });
    };
    if (isFloating(out.dtype))
      go(static_cast<float*>(nullptr));
    else if (computeKind(out.dtype) == ComputeKind::Unsigned)
      go(static_cast<uint64_t*>(nullptr));
    else
      go(static_cast<int64_t*>(nullptr));
    out.setContiguousData(o.node()->buffer);
  }
  bool fusable(const ArrayNode& node) const override { return isFloating(node.dtype); }
  void applyFloat(const float* const* in, float* r, int64_t n, Dtype, bool) const override {
    for (int64_t i = 0; i < n; ++i) r[i] = in[0][i] != 0.0f ? in[1][i] : in[2][i];
  }
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array&,
                         const std::vector<int>& argnums) override {
    std::vector<Array> out;
    const Array zero = Array::scalar(0.0, g.dtype());
    for (int arg : argnums) {
      if (arg == 0) {
        out.push_back(Array());
        continue;
      }
      Array r = arg == 1 ? where(inputs[0], g, zero) : where(inputs[0], zero, g);
      out.push_back(sumToShape(r, inputs[arg].shape()));
    }
    return out;
  }
};

}  // namespace

float erfinvf(float y) {
  // Giles' single-precision approximation, refined by two Newton steps on erf.
  if (y <= -1.0f) return y == -1.0f ? -INFINITY : NAN;
  if (y >= 1.0f) return y == 1.0f ? INFINITY : NAN;
  float w = -std::log((1.0f - y) * (1.0f + y)), x;
  if (w < 5.0f) {
    w -= 2.5f;
    x = 2.81022636e-08f;
    x = 3.43273939e-07f + x * w;
    x = -3.5233877e-06f + x * w;
    x = -4.39150654e-06f + x * w;
    x = 0.00021858087f + x * w;
    x = -0.00125372503f + x * w;
    x = -0.00417768164f + x * w;
    x = 0.246640727f + x * w;
    x = 1.50140941f + x * w;
  } else {
    w = std::sqrt(w) - 3.0f;
    x = -0.000200214257f;
    x = 0.000100950558f + x * w;
    x = 0.00134934322f + x * w;
    x = -0.00367342844f + x * w;
    x = 0.00573950773f + x * w;
    x = -0.0076224613f + x * w;
    x = 0.00943887047f + x * w;
    x = 1.00167406f + x * w;
    x = 2.83297682f + x * w;
  }
  double r = double(x) * y;
  for (int i = 0; i < 2; ++i) {
    const double err = std::erf(r) - y;
    r -= err / (1.1283791670955126 * std::exp(-r * r));
  }
  return float(r);
}

}  // namespace detail

using namespace detail;

Array astype(const Array& a, Dtype dtype) {
  need(a, "astype");
  if (a.dtype() == dtype && !a.isWeakScalar()) return a;
  if (a.isWeakScalar()) return Array::scalar(a.node()->weakValue, dtype);
  return unary(a, U::Copy, dtype);
}
Array copy(const Array& a) { return unary(need(a, "copy"), U::Copy, a.dtype()); }
Array contiguous(const Array& a) {
  need(a, "contiguous");
  if (a.isEvaluated() && a.node()->rowContiguous()) return a;
  return unary(a, U::Copy, a.dtype());
}

Array add(const Array& a, const Array& b) { return binary(a, b, B::Add, "add"); }
Array subtract(const Array& a, const Array& b) { return binary(a, b, B::Subtract, "subtract"); }
Array multiply(const Array& a, const Array& b) { return binary(a, b, B::Multiply, "multiply"); }
Array divide(const Array& a, const Array& b) { return binary(a, b, B::Divide, "divide"); }
Array floorDivide(const Array& a, const Array& b) { return binary(a, b, B::FloorDivide, "floorDivide"); }
Array remainder(const Array& a, const Array& b) { return binary(a, b, B::Remainder, "remainder"); }
Array power(const Array& a, const Array& b) { return binary(a, b, B::Power, "power"); }
Array maximum(const Array& a, const Array& b) { return binary(a, b, B::Maximum, "maximum"); }
Array minimum(const Array& a, const Array& b) { return binary(a, b, B::Minimum, "minimum"); }
Array arctan2(const Array& a, const Array& b) { return binary(a, b, B::Arctan2, "arctan2"); }
Array equal(const Array& a, const Array& b) { return binary(a, b, B::Equal, "equal"); }
Array notEqual(const Array& a, const Array& b) { return binary(a, b, B::NotEqual, "notEqual"); }
Array less(const Array& a, const Array& b) { return binary(a, b, B::Less, "less"); }
Array lessEqual(const Array& a, const Array& b) { return binary(a, b, B::LessEqual, "lessEqual"); }
Array greater(const Array& a, const Array& b) { return binary(a, b, B::Greater, "greater"); }
Array greaterEqual(const Array& a, const Array& b) { return binary(a, b, B::GreaterEqual, "greaterEqual"); }
Array logicalAnd(const Array& a, const Array& b) { return binary(a, b, B::LogicalAnd, "logicalAnd"); }
Array logicalOr(const Array& a, const Array& b) { return binary(a, b, B::LogicalOr, "logicalOr"); }
Array bitwiseAnd(const Array& a, const Array& b) { return binary(a, b, B::BitwiseAnd, "bitwiseAnd"); }
Array bitwiseOr(const Array& a, const Array& b) { return binary(a, b, B::BitwiseOr, "bitwiseOr"); }
Array leftShift(const Array& a, const Array& b) { return binary(a, b, B::LeftShift, "leftShift"); }
Array rightShift(const Array& a, const Array& b) { return binary(a, b, B::RightShift, "rightShift"); }

Array where(const Array& condition, const Array& a, const Array& b) {
  need(condition, "where");
  Array x = need(a, "where"), y = need(b, "where");
  const Dtype t = promoteOperands(x, y);
  Shape s = broadcastShapes(broadcastShapes(condition.shape(), x.shape(), "where"), y.shape(), "where");
  return makeArray(s, t, std::make_shared<Select>(), {condition, x, y});
}

Array allClose(const Array& a, const Array& b, double rtol, double atol) {
  return all(lessEqual(abs(subtract(a, b)), add(Array(atol), multiply(Array(rtol), abs(b)))));
}

Array negative(const Array& a) {
  need(a, "negative");
  if (a.dtype() == Dtype::Bool) throw TensorError("negative: boolean array");
  return unary(a, U::Negative, a.dtype());
}
Array abs(const Array& a) { return unarySame(a, U::Abs, "abs"); }
Array sign(const Array& a) { return unarySame(a, U::Sign, "sign"); }
Array square(const Array& a) { return unarySame(a, U::Square, "square"); }
Array sqrt(const Array& a) { return unaryFloat(a, U::Sqrt, "sqrt"); }
Array rsqrt(const Array& a) { return unaryFloat(a, U::Rsqrt, "rsqrt"); }
Array reciprocal(const Array& a) { return unaryFloat(a, U::Reciprocal, "reciprocal"); }
Array exp(const Array& a) { return unaryFloat(a, U::Exp, "exp"); }
Array expm1(const Array& a) { return unaryFloat(a, U::Expm1, "expm1"); }
Array log(const Array& a) { return unaryFloat(a, U::Log, "log"); }
Array log1p(const Array& a) { return unaryFloat(a, U::Log1p, "log1p"); }
Array log2(const Array& a) { return unaryFloat(a, U::Log2, "log2"); }
Array log10(const Array& a) { return unaryFloat(a, U::Log10, "log10"); }
Array sin(const Array& a) { return unaryFloat(a, U::Sin, "sin"); }
Array cos(const Array& a) { return unaryFloat(a, U::Cos, "cos"); }
Array tan(const Array& a) { return unaryFloat(a, U::Tan, "tan"); }
Array arctan(const Array& a) { return unaryFloat(a, U::Arctan, "arctan"); }
Array sinh(const Array& a) { return unaryFloat(a, U::Sinh, "sinh"); }
Array cosh(const Array& a) { return unaryFloat(a, U::Cosh, "cosh"); }
Array tanh(const Array& a) { return unaryFloat(a, U::Tanh, "tanh"); }
Array erf(const Array& a) { return unaryFloat(a, U::Erf, "erf"); }
Array erfinv(const Array& a) { return unaryFloat(a, U::Erfinv, "erfinv"); }
Array sigmoid(const Array& a) { return unaryFloat(a, U::Sigmoid, "sigmoid"); }
Array floor(const Array& a) { return unarySame(a, U::Floor, "floor"); }
Array ceil(const Array& a) { return unarySame(a, U::Ceil, "ceil"); }
Array round(const Array& a, int decimals) {
  need(a, "round");
  if (decimals == 0 || !isFloating(a.dtype())) return unarySame(a, U::Round, "round");
  const double f = std::pow(10.0, decimals);
  return divide(unarySame(multiply(a, Array(f)), U::Round, "round"), Array(f));
}
Array clip(const Array& a, std::optional<Array> lo, std::optional<Array> hi) {
  need(a, "clip");
  if (!lo && !hi) throw TensorError("clip: neither bound given");
  Array r = a;
  if (lo) r = maximum(r, *lo);
  if (hi) r = minimum(r, *hi);
  return r;
}
Array logicalNot(const Array& a) {
  need(a, "logicalNot");
  return unary(a, U::LogicalNot, Dtype::Bool);
}
Array isnan(const Array& a) {
  need(a, "isnan");
  return unary(a, U::IsNan, Dtype::Bool);
}
Array isinf(const Array& a) {
  need(a, "isinf");
  return unary(a, U::IsInf, Dtype::Bool);
}
Array isfinite(const Array& a) {
  need(a, "isfinite");
  return unary(a, U::IsFinite, Dtype::Bool);
}
Array nanToNum(const Array& a, double nan, std::optional<double> posinf, std::optional<double> neginf) {
  need(a, "nanToNum");
  if (!isFloating(a.dtype())) return a;
  double big = 3.4028234663852886e38;
  if (a.dtype() == Dtype::Float16) big = 65504.0;
  if (a.dtype() == Dtype::BFloat16) big = 3.3895313892515355e38;
  return unary(a, U::NanToNum, a.dtype(), nan, posinf.value_or(big), neginf.value_or(-big));
}

Array relu(const Array& a) { return unarySame(a, U::Relu, "relu"); }
Array silu(const Array& a) { return unaryFloat(a, U::Silu, "silu"); }
Array gelu(const Array& a) { return unaryFloat(a, U::Gelu, "gelu"); }
Array geluApprox(const Array& a) { return unaryFloat(a, U::GeluApprox, "geluApprox"); }
Array geluFastApprox(const Array& a) { return unaryFloat(a, U::GeluFast, "geluFastApprox"); }
Array elu(const Array& a, double alpha) {
  need(a, "elu");
  return unary(a, U::Elu, floatResult(a.dtype()), alpha);
}
Array softplus(const Array& a) { return unaryFloat(a, U::Softplus, "softplus"); }
Array leakyRelu(const Array& a, double slope) {
  need(a, "leakyRelu");
  return unary(a, U::LeakyRelu, floatResult(a.dtype()), slope);
}
Array logSigmoid(const Array& a) { return unaryFloat(a, U::LogSigmoid, "logSigmoid"); }
Array mish(const Array& a) { return unaryFloat(a, U::Mish, "mish"); }

Array Array::operator-() const { return negative(*this); }
Array operator+(const Array& a, const Array& b) { return add(a, b); }
Array operator-(const Array& a, const Array& b) { return subtract(a, b); }
Array operator*(const Array& a, const Array& b) { return multiply(a, b); }
Array operator/(const Array& a, const Array& b) { return divide(a, b); }
Array operator<(const Array& a, const Array& b) { return less(a, b); }
Array operator<=(const Array& a, const Array& b) { return lessEqual(a, b); }
Array operator>(const Array& a, const Array& b) { return greater(a, b); }
Array operator>=(const Array& a, const Array& b) { return greaterEqual(a, b); }
Array operator&&(const Array& a, const Array& b) { return logicalAnd(a, b); }
Array operator||(const Array& a, const Array& b) { return logicalOr(a, b); }
Array operator!(const Array& a) { return logicalNot(a); }

}  // namespace tensor
