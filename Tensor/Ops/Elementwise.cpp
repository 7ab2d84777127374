// Element-wise operations: their checks, result dtypes and nodes, one primitive per arity with the
// operation as a tag, and the primitives' gradients. The loops are in Tensor/Core/ElementwiseLoops.h.
#include <cmath>
#include <optional>

#include "Tensor/Core/ElementwiseLoops.h"
#include "Tensor/Ops/OpsCommon.h"

namespace tensor {

namespace detail {
namespace {

// Turns element-wise calls into graph nodes and supplies their evaluation and gradients. A public
// function checks its operands, settles the result dtype and wraps an operation tag in a Unary,
// Binary or Select primitive. Evaluation goes to the shared loops, either over whole nodes or, for
// operations reported as fusable, over runs of floats; laneOp also maps a few float32 operations
// to backend equivalents. Gradients are composed from the same public functions, so they are graph
// nodes themselves.
class Unary : public Primitive {
 public:
  // Holds the operation tag with up to three parameters whose meaning depends on the operation:
  // alpha for Elu, the slope for LeakyRelu, the three replacement values for NanToNum.
  UnaryFn fn;
  explicit Unary(const UnaryFn& f) : fn(f) {}
  const char* name() const override { return fn.op == UnaryOp::Copy ? "Copy" : "Unary"; }

  // One floating side is enough, so an integer-to-float cast can fuse. A Copy that keeps its
  // dtype, as copy and contiguous create, is excluded.
  bool fusable(const ArrayNode& node) const override {
    const Dtype in = node.inputs[0]->dtype;
    return (isFloating(in) || isFloating(node.dtype)) && !(fn.op == UnaryOp::Copy && in == node.dtype);
  }
  // The lane is written only when the result is true. Both input and output must be float32, since
  // a lane operation does no conversion here.
  bool laneOp(const ArrayNode& node, backend::LaneOp& lane) const override {
    if (node.dtype != Dtype::Float32 || node.inputs[0]->dtype != Dtype::Float32) return false;
    switch (fn.op) {
      case UnaryOp::Negative:
        lane = backend::LaneOp::Negative;
        return true;
      case UnaryOp::Abs:
        lane = backend::LaneOp::Abs;
        return true;
      case UnaryOp::Square:
        lane = backend::LaneOp::Square;
        return true;
      case UnaryOp::Relu:
        lane = backend::LaneOp::Relu;
        return true;
      default:
        return false;
    }
  }
  void applyFloat(const float* const* in, float* r, int64_t n, Dtype dtype, bool plainInput) const override {
    applyUnary(fn, in, r, n, dtype, plainInput);
  }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override { evalUnary(fn, *inputs[0].node(), out); }

  // There is a single input, so argnums is not consulted and each case returns one array. Where
  // the derivative is simpler in terms of the output, y is reused instead of computing the
  // function again. The constants take g's dtype so that they do not change the result's.
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array& y,
                         const std::vector<int>&) override {
    const Array& x = inputs[0];
    const Dtype t = g.dtype();
    auto c = [t](double v) { return Array::scalar(v, t); };
    switch (fn.op) {
      case UnaryOp::Copy:
        return {g};
      case UnaryOp::Negative:
        return {negative(g)};
      case UnaryOp::Abs:
        return {multiply(g, sign(x))};
      // These are flat between their jumps, so the gradient is zero, including at the jumps
      // themselves.
      case UnaryOp::Sign:
      case UnaryOp::Floor:
      case UnaryOp::Ceil:
      case UnaryOp::Round:
        return {zerosLike(g)};
      case UnaryOp::Square:
        return {multiply(g, multiply(c(2.0), x))};
      case UnaryOp::Sqrt:
        // The derivative 0.5 / sqrt(x) is read off the output: for x = 4, y is 2 and the factor is
        // 0.25.
        return {divide(multiply(g, c(0.5)), y)};
      case UnaryOp::Rsqrt:
        // Equals -0.5 * x^(-3/2) written as y cubed: for x = 4, y is 0.5 and the factor is
        // -0.0625.
        return {multiply(multiply(g, c(-0.5)), multiply(y, square(y)))};
      case UnaryOp::Reciprocal:
        return {negative(multiply(g, square(y)))};
      case UnaryOp::Exp:
        return {multiply(g, y)};
      case UnaryOp::Expm1:
        // The output is exp(x) - 1, so adding 1 recovers exp(x) without another exponential.
        return {multiply(g, add(y, c(1.0)))};
      case UnaryOp::Log:
        return {divide(g, x)};
      case UnaryOp::Log1p:
        return {divide(g, add(x, c(1.0)))};
      case UnaryOp::Log2:
        return {divide(g, multiply(x, c(0.69314718055994531)))};
      case UnaryOp::Log10:
        return {divide(g, multiply(x, c(2.3025850929940457)))};
      case UnaryOp::Sin:
        return {multiply(g, cos(x))};
      case UnaryOp::Cos:
        return {negative(multiply(g, sin(x)))};
      case UnaryOp::Tan:
        return {multiply(g, add(c(1.0), square(y)))};
      case UnaryOp::Arctan:
        return {divide(g, add(c(1.0), square(x)))};
      case UnaryOp::Sinh:
        return {multiply(g, cosh(x))};
      case UnaryOp::Cosh:
        return {multiply(g, sinh(x))};
      case UnaryOp::Tanh:
        return {multiply(g, subtract(c(1.0), square(y)))};
      case UnaryOp::Erf:
        return {multiply(g, multiply(c(1.1283791670955126), exp(negative(square(x)))))};
      case UnaryOp::Erfinv:
        // The derivative of an inverse function is the reciprocal of the original's derivative at
        // y, hence the positive exponent, in contrast to Erf above.
        return {multiply(g, multiply(c(0.88622692545275801), exp(square(y))))};
      case UnaryOp::Sigmoid:
        return {multiply(g, multiply(y, subtract(c(1.0), y)))};
      case UnaryOp::Relu:
        // The strict comparison gives x = 0 a gradient of zero; LeakyRelu below uses greaterEqual
        // and gives it 1.
        return {multiply(g, astype(greater(x, c(0.0)), t))};
      case UnaryOp::Silu: {
        // Product rule on x * sigmoid(x), with s factored out: s * (1 + x * (1 - s)). At x = 0
        // this is 0.5.
        Array s = sigmoid(x);
        return {multiply(g, multiply(s, add(c(1.0), multiply(x, subtract(c(1.0), s)))))};
      }
      case UnaryOp::Gelu: {
        // Product rule on x * cdf(x): the cdf itself plus x times its derivative, the normal
        // density.
        Array cdf = multiply(c(0.5), add(c(1.0), erf(multiply(x, c(0.70710678118654752)))));
        Array pdf = multiply(c(0.3989422804014327), exp(multiply(c(-0.5), square(x))));
        return {multiply(g, add(cdf, multiply(x, pdf)))};
      }
      case UnaryOp::GeluApprox: {
        const double k = 0.7978845608028654, a = 0.044715;
        // The function is 0.5 * x * (1 + tanh(u)) with u = k * (x + a * x^3). The variable inner
        // is du/dx = k * (1 + 3a * x^2), and d adds the two product-rule terms. The constants must
        // match the forward loop, or the gradient belongs to another curve.
        Array th = tanh(multiply(c(k), add(x, multiply(c(a), multiply(x, square(x))))));
        Array inner = multiply(c(k), add(c(1.0), multiply(c(3.0 * a), square(x))));
        Array d = add(multiply(c(0.5), add(c(1.0), th)),
                      multiply(multiply(c(0.5), x), multiply(subtract(c(1.0), square(th)), inner)));
        return {multiply(g, d)};
      }
      case UnaryOp::GeluFast: {
        // Product rule on x * sigmoid(1.702 * x); the factor 1.702 appears again in the second
        // term through the chain rule.
        Array s = sigmoid(multiply(c(1.702), x));
        return {multiply(g, add(s, multiply(multiply(c(1.702), x), multiply(s, subtract(c(1.0), s)))))};
      }
      case UnaryOp::Elu:
        // For negative x the output is alpha * (exp(x) - 1), so y + alpha equals the derivative
        // alpha * exp(x). With alpha = 1 and x = -1, y is about -0.632 and the factor about 0.368.
        return {multiply(g, where(greater(x, c(0.0)), c(1.0), add(y, c(fn.p0))))};
      case UnaryOp::Softplus:
        return {multiply(g, sigmoid(x))};
      case UnaryOp::LeakyRelu:
        return {multiply(g, where(greaterEqual(x, c(0.0)), c(1.0), c(fn.p0)))};
      case UnaryOp::LogSigmoid:
        // The derivative 1 - sigmoid(x) is written as sigmoid(-x), which keeps its precision for
        // large x, where the subtraction would round to zero.
        return {multiply(g, sigmoid(negative(x)))};
      case UnaryOp::Mish: {
        // Product rule on x * tanh(softplus(x)); the trailing sigmoid(x) is the derivative of
        // softplus.
        Array th = tanh(softplus(x));
        return {multiply(g, add(th, multiply(x, multiply(subtract(c(1.0), square(th)), sigmoid(x)))))};
      }
      case UnaryOp::NanToNum:
        // Replaced elements are constants and so pass no gradient back; finite ones pass g
        // unchanged.
        return {where(isfinite(x), g, c(0.0))};
      // Predicates such as IsNan and LogicalNot end up here, so differentiating through them is an
      // error and not a silent zero.
      default:
        throw TensorError("no gradient for this unary operation");
    }
  }
};

// Reads the shape straight away, so callers run need on the array first. Parameters an operation
// does not use stay 0.
Array unary(const Array& a, UnaryOp op, Dtype outDtype, double p0 = 0, double p1 = 0, double p2 = 0) {
  return makeArray(a.shape(), outDtype, std::make_shared<Unary>(UnaryFn{op, p0, p1, p2}), {a});
}

// Float ops on integer inputs give float32.
Dtype floatResult(Dtype d) { return isFloating(d) ? d : Dtype::Float32; }

Array unaryFloat(const Array& a, UnaryOp op, const char* name) {
  need(a, name);
  return unary(a, op, floatResult(a.dtype()));
}
// Keeps the input's dtype, for operations that map integers to integers: abs of an integer array
// stays integer, whereas unaryFloat would return float32.
Array unarySame(const Array& a, UnaryOp op, const char* name) {
  need(a, name);
  return unary(a, op, a.dtype());
}

class Binary : public Primitive {
 public:
  BinaryOp op;
  // The dtype in which the operands are combined, which can differ from the node's: comparing two
  // float32 arrays computes in float32 and stores Bool.
  Dtype computeDtype;
  Binary(BinaryOp o, Dtype c) : op(o), computeDtype(c) {}
  const char* name() const override { return "Binary"; }

  // Depends on the compute dtype and not on the node's, so comparisons of floats can fuse although
  // their output is Bool.
  bool fusable(const ArrayNode&) const override { return isFloating(computeDtype); }
  bool laneOp(const ArrayNode& node, backend::LaneOp& lane) const override {
    // Checking the node's dtype as well rules out comparisons, which compute in float32 but yield
    // Bool.
    if (computeDtype != Dtype::Float32 || node.dtype != Dtype::Float32) return false;
    switch (op) {
      case BinaryOp::Add:
        lane = backend::LaneOp::Add;
        return true;
      case BinaryOp::Subtract:
        lane = backend::LaneOp::Subtract;
        return true;
      case BinaryOp::Multiply:
        lane = backend::LaneOp::Multiply;
        return true;
      case BinaryOp::Divide:
        lane = backend::LaneOp::Divide;
        return true;
      case BinaryOp::Maximum:
        lane = backend::LaneOp::Maximum;
        return true;
      case BinaryOp::Minimum:
        lane = backend::LaneOp::Minimum;
        return true;
      default:
        return false;
    }
  }
  void applyFloat(const float* const* in, float* r, int64_t n, Dtype, bool) const override {
    applyBinary(op, in, r, n);
  }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    evalBinary(op, computeDtype, *inputs[0].node(), *inputs[1].node(), out);
  }

  // Each cotangent is first formed in the broadcast output shape and then summed back to the
  // operand's own shape. For operands of shape [3, 1] and [1, 4], g is [3, 4]; the first gradient
  // is summed over axis 1 and the second over axis 0.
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
        case BinaryOp::Add:
          r = g;
          break;
        case BinaryOp::Subtract:
          r = first ? g : negative(g);
          break;
        case BinaryOp::Multiply:
          r = multiply(g, first ? b : a);
          break;
        case BinaryOp::Divide:
          // The derivative by b is -a / b^2, written as -y / b to reuse the quotient: for 6 / 3 it
          // is -2 / 3.
          r = first ? divide(g, b) : negative(divide(multiply(g, y), b));
          break;
        case BinaryOp::Power:
          // For 2^3 the base's factor is 3 * 2^2 = 12 and the exponent's is 8 * log(2). The
          // logarithm exists only for a positive base, so for other bases the exponent's gradient
          // is set to zero, which keeps NaN or infinity from log(a) out of the result.
          r = first ? multiply(g, multiply(b, power(a, subtract(b, c(1.0)))))
                    : where(greater(a, c(0.0)), multiply(g, multiply(y, log(a))), c(0.0));
          break;
        case BinaryOp::Maximum:
          // On a tie the whole gradient goes to the second operand: the first uses a strict
          // comparison and the second includes equality, so equal elements are never counted
          // twice. Minimum follows the same rule.
          r = where(first ? greater(a, b) : lessEqual(a, b), g, c(0.0));
          break;
        case BinaryOp::Minimum:
          r = where(first ? less(a, b) : greaterEqual(a, b), g, c(0.0));
          break;
        case BinaryOp::Arctan2: {
          // The first operand is the vertical coordinate. At a = b = 1 the factors are 0.5 for a
          // and -0.5 for b.
          Array d = add(square(a), square(b));
          r = first ? divide(multiply(g, b), d) : negative(divide(multiply(g, a), d));
          break;
        }
        case BinaryOp::Remainder:
          // Follows from remainder = a - b * floor(a / b), with the floor held constant. For 7 and
          // 3 the factor for b is -2.
          r = first ? g : negative(multiply(g, floor(divide(a, b))));
          break;
        case BinaryOp::FloorDivide:
          // A floored quotient is constant between jumps, so neither operand receives a gradient.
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

// Common path of the two-operand functions: settle the promoted dtype, broadcast the shapes, then
// let the operation adjust the result and compute dtypes. Incompatible shapes and undefined
// operands are reported under the caller's name while the graph is built, not at evaluation.
Array binary(Array a, Array b, BinaryOp op, const char* name) {
  need(a, name);
  need(b, name);
  Dtype t = promoteOperands(a, b);
  const Shape shape = broadcastShapes(a.shape(), b.shape(), name);
  Dtype outDtype = t;
  Dtype compute = t;
  switch (op) {
    case BinaryOp::Divide:
    case BinaryOp::Arctan2:
      // True division leaves the integers, so both dtypes change: 7 / 2 on integers is computed
      // and stored as the float32 value 3.5.
      if (!isFloating(t)) outDtype = compute = Dtype::Float32;
      break;
    case BinaryOp::Equal:
    case BinaryOp::NotEqual:
    case BinaryOp::Less:
    case BinaryOp::LessEqual:
    case BinaryOp::Greater:
    case BinaryOp::GreaterEqual:
    case BinaryOp::LogicalAnd:
    case BinaryOp::LogicalOr:
      // Only the stored dtype changes. The compute dtype stays the promoted one, so that operands
      // are compared at their own precision and not as booleans.
      outDtype = Dtype::Bool;
      break;
    case BinaryOp::BitwiseAnd:
    case BinaryOp::BitwiseOr:
    case BinaryOp::LeftShift:
    case BinaryOp::RightShift:
      // Bit patterns and shifts are defined here for non-floating dtypes only. The check is on the
      // promoted dtype, so one floating operand can be enough to reject the call.
      if (isFloating(t)) throw TensorError(std::string(name) + ": floating-point operands");
      break;
    default:
      break;
  }
  return makeArray(shape, outDtype, std::make_shared<Binary>(op, compute), {a, b});
}

// Picks elements from input 1 or input 2 according to input 0, the condition. It is the node
// behind where, which many of the gradients above use for their case distinctions.
class Select : public Primitive {
 public:
  const char* name() const override { return "Select"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    evalSelect(*inputs[0].node(), *inputs[1].node(), *inputs[2].node(), out);
  }
  bool fusable(const ArrayNode& node) const override { return isFloating(node.dtype); }
  void applyFloat(const float* const* in, float* r, int64_t n, Dtype, bool) const override { applySelect(in, r, n); }
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array&,
                         const std::vector<int>& argnums) override {
    std::vector<Array> out;
    const Array zero = Array::scalar(0.0, g.dtype());
    for (int arg : argnums) {
      // The condition is not differentiable. An empty Array holds its place so that the results
      // stay aligned with argnums.
      if (arg == 0) {
        out.push_back(Array());
        continue;
      }
      // The cotangent flows only to the branch that was chosen and the other receives zero there,
      // so the two gradients add up to g before being summed to their shapes.
      Array r = arg == 1 ? where(inputs[0], g, zero) : where(inputs[0], zero, g);
      out.push_back(sumToShape(r, inputs[arg].shape()));
    }
    return out;
  }
};

}  // namespace

}  // namespace detail

Array astype(const Array& a, Dtype dtype) {
  detail::need(a, "astype");
  // A matching dtype returns the same array and adds no node. Weak scalars are excluded even if
  // the dtype matches, so that the next line rebuilds them with an explicit dtype. That rebuilt
  // scalar is a new constant with no link back to the original.
  if (a.dtype() == dtype && !a.isWeakScalar()) return a;
  if (a.isWeakScalar()) return Array::scalar(a.node()->weakValue, dtype);
  return detail::unary(a, detail::UnaryOp::Copy, dtype);
}
// Adds a node on each call, even though the dtype stays the same, where astype and contiguous may
// return their argument.
Array copy(const Array& a) { return detail::unary(detail::need(a, "copy"), detail::UnaryOp::Copy, a.dtype()); }
// The layout can be relied on only once the array is evaluated, so an unevaluated one gets a copy
// node even if it would turn out contiguous.
Array contiguous(const Array& a) {
  detail::need(a, "contiguous");
  if (a.isEvaluated() && a.node()->rowContiguous()) return a;
  return detail::unary(a, detail::UnaryOp::Copy, a.dtype());
}

Array add(const Array& a, const Array& b) { return detail::binary(a, b, detail::BinaryOp::Add, "add"); }
Array subtract(const Array& a, const Array& b) { return detail::binary(a, b, detail::BinaryOp::Subtract, "subtract"); }
Array multiply(const Array& a, const Array& b) { return detail::binary(a, b, detail::BinaryOp::Multiply, "multiply"); }
Array divide(const Array& a, const Array& b) { return detail::binary(a, b, detail::BinaryOp::Divide, "divide"); }
// Keeps the promoted dtype, so integers divide to integers, unlike divide, which moves them to
// float32.
Array floorDivide(const Array& a, const Array& b) {
  return detail::binary(a, b, detail::BinaryOp::FloorDivide, "floorDivide");
}
Array remainder(const Array& a, const Array& b) {
  return detail::binary(a, b, detail::BinaryOp::Remainder, "remainder");
}
Array power(const Array& a, const Array& b) { return detail::binary(a, b, detail::BinaryOp::Power, "power"); }
Array maximum(const Array& a, const Array& b) { return detail::binary(a, b, detail::BinaryOp::Maximum, "maximum"); }
Array minimum(const Array& a, const Array& b) { return detail::binary(a, b, detail::BinaryOp::Minimum, "minimum"); }
Array arctan2(const Array& a, const Array& b) { return detail::binary(a, b, detail::BinaryOp::Arctan2, "arctan2"); }
Array equal(const Array& a, const Array& b) { return detail::binary(a, b, detail::BinaryOp::Equal, "equal"); }
Array notEqual(const Array& a, const Array& b) { return detail::binary(a, b, detail::BinaryOp::NotEqual, "notEqual"); }
Array less(const Array& a, const Array& b) { return detail::binary(a, b, detail::BinaryOp::Less, "less"); }
Array lessEqual(const Array& a, const Array& b) {
  return detail::binary(a, b, detail::BinaryOp::LessEqual, "lessEqual");
}
Array greater(const Array& a, const Array& b) { return detail::binary(a, b, detail::BinaryOp::Greater, "greater"); }
Array greaterEqual(const Array& a, const Array& b) {
  return detail::binary(a, b, detail::BinaryOp::GreaterEqual, "greaterEqual");
}
Array logicalAnd(const Array& a, const Array& b) {
  return detail::binary(a, b, detail::BinaryOp::LogicalAnd, "logicalAnd");
}
Array logicalOr(const Array& a, const Array& b) {
  return detail::binary(a, b, detail::BinaryOp::LogicalOr, "logicalOr");
}
Array bitwiseAnd(const Array& a, const Array& b) {
  return detail::binary(a, b, detail::BinaryOp::BitwiseAnd, "bitwiseAnd");
}
Array bitwiseOr(const Array& a, const Array& b) {
  return detail::binary(a, b, detail::BinaryOp::BitwiseOr, "bitwiseOr");
}
Array leftShift(const Array& a, const Array& b) {
  return detail::binary(a, b, detail::BinaryOp::LeftShift, "leftShift");
}
Array rightShift(const Array& a, const Array& b) {
  return detail::binary(a, b, detail::BinaryOp::RightShift, "rightShift");
}

// Only the two values take part in dtype promotion; the condition affects just the shape. A
// condition of shape [3, 1] with values of shape [4] and a scalar gives [3, 4].
Array where(const Array& condition, const Array& a, const Array& b) {
  detail::need(condition, "where");
  Array x = detail::need(a, "where"), y = detail::need(b, "where");
  const Dtype t = detail::promoteOperands(x, y);
  Shape s = detail::broadcastShapes(detail::broadcastShapes(condition.shape(), x.shape(), "where"), y.shape(), "where");
  return detail::makeArray(s, t, std::make_shared<detail::Select>(), {condition, x, y});
}

// Tests |a - b| <= atol + rtol * |b|. The tolerance scales with b alone, so swapping the arguments
// can change the answer. The result is a lazy array, not a C++ bool.
Array allClose(const Array& a, const Array& b, double rtol, double atol) {
  return all(lessEqual(abs(subtract(a, b)), add(Array(atol), multiply(Array(rtol), abs(b)))));
}

Array negative(const Array& a) {
  detail::need(a, "negative");
  if (a.dtype() == Dtype::Bool) throw TensorError("negative: boolean array");
  return detail::unary(a, detail::UnaryOp::Negative, a.dtype());
}
Array abs(const Array& a) { return detail::unarySame(a, detail::UnaryOp::Abs, "abs"); }
Array sign(const Array& a) { return detail::unarySame(a, detail::UnaryOp::Sign, "sign"); }
Array square(const Array& a) { return detail::unarySame(a, detail::UnaryOp::Square, "square"); }
Array sqrt(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Sqrt, "sqrt"); }
Array rsqrt(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Rsqrt, "rsqrt"); }
Array reciprocal(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Reciprocal, "reciprocal"); }
Array exp(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Exp, "exp"); }
Array expm1(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Expm1, "expm1"); }
Array log(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Log, "log"); }
Array log1p(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Log1p, "log1p"); }
Array log2(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Log2, "log2"); }
Array log10(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Log10, "log10"); }
Array sin(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Sin, "sin"); }
Array cos(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Cos, "cos"); }
Array tan(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Tan, "tan"); }
Array arctan(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Arctan, "arctan"); }
Array sinh(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Sinh, "sinh"); }
Array cosh(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Cosh, "cosh"); }
Array tanh(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Tanh, "tanh"); }
Array erf(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Erf, "erf"); }
Array erfinv(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Erfinv, "erfinv"); }
Array sigmoid(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Sigmoid, "sigmoid"); }
Array floor(const Array& a) { return detail::unarySame(a, detail::UnaryOp::Floor, "floor"); }
Array ceil(const Array& a) { return detail::unarySame(a, detail::UnaryOp::Ceil, "ceil"); }
// Scales by a power of ten, rounds and scales back: 2.347 with 2 decimals goes through 234.7 and
// 235 to 2.35. Integer arrays take the direct path, so decimals has no effect on them.
Array round(const Array& a, int decimals) {
  detail::need(a, "round");
  if (decimals == 0 || !isFloating(a.dtype())) return detail::unarySame(a, detail::UnaryOp::Round, "round");
  const double f = std::pow(10.0, decimals);
  return divide(detail::unarySame(multiply(a, Array(f)), detail::UnaryOp::Round, "round"), Array(f));
}
Array clip(const Array& a, std::optional<Array> lo, std::optional<Array> hi) {
  detail::need(a, "clip");
  if (!lo && !hi) throw TensorError("clip: neither bound given");
  // The lower bound is applied first and the upper second, so the upper wins if they cross: 4 with
  // bounds 5 and 3 becomes 5 and then 3. Through the tie rule of maximum and minimum, an element
  // equal to a bound sends its gradient to the bound and not to a.
  Array r = a;
  if (lo) r = maximum(r, *lo);
  if (hi) r = minimum(r, *hi);
  return r;
}
Array logicalNot(const Array& a) {
  detail::need(a, "logicalNot");
  return detail::unary(a, detail::UnaryOp::LogicalNot, Dtype::Bool);
}
Array isnan(const Array& a) {
  detail::need(a, "isnan");
  return detail::unary(a, detail::UnaryOp::IsNan, Dtype::Bool);
}
Array isinf(const Array& a) {
  detail::need(a, "isinf");
  return detail::unary(a, detail::UnaryOp::IsInf, Dtype::Bool);
}
Array isfinite(const Array& a) {
  detail::need(a, "isfinite");
  return detail::unary(a, detail::UnaryOp::IsFinite, Dtype::Bool);
}
Array nanToNum(const Array& a, double nan, std::optional<double> posinf, std::optional<double> neginf) {
  detail::need(a, "nanToNum");
  // Non-floating arrays hold neither NaN nor infinity and are returned as they are.
  if (!isFloating(a.dtype())) return a;
  // The default replacement for infinities depends on the dtype, because the float32 value would
  // overflow to infinity again in Float16. The negative default is -big even if the caller
  // supplies posinf.
  double big = 3.4028234663852886e38;
  if (a.dtype() == Dtype::Float16) big = 65504.0;
  if (a.dtype() == Dtype::BFloat16) big = 3.3895313892515355e38;
  return detail::unary(a, detail::UnaryOp::NanToNum, a.dtype(), nan, posinf.value_or(big), neginf.value_or(-big));
}

// Keeps integer arrays integer, while the smooth activations below turn them into float32.
Array relu(const Array& a) { return detail::unarySame(a, detail::UnaryOp::Relu, "relu"); }
Array silu(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Silu, "silu"); }
Array gelu(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Gelu, "gelu"); }
Array geluApprox(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::GeluApprox, "geluApprox"); }
Array geluFastApprox(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::GeluFast, "geluFastApprox"); }
Array elu(const Array& a, double alpha) {
  detail::need(a, "elu");
  // Alpha travels as p0, which the gradient reads again; leakyRelu passes its slope the same way.
  return detail::unary(a, detail::UnaryOp::Elu, detail::floatResult(a.dtype()), alpha);
}
Array softplus(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Softplus, "softplus"); }
Array leakyRelu(const Array& a, double slope) {
  detail::need(a, "leakyRelu");
  return detail::unary(a, detail::UnaryOp::LeakyRelu, detail::floatResult(a.dtype()), slope);
}
Array logSigmoid(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::LogSigmoid, "logSigmoid"); }
Array mish(const Array& a) { return detail::unaryFloat(a, detail::UnaryOp::Mish, "mish"); }

Array Array::operator-() const { return negative(*this); }
Array operator+(const Array& a, const Array& b) { return add(a, b); }
Array operator-(const Array& a, const Array& b) { return subtract(a, b); }
Array operator*(const Array& a, const Array& b) { return multiply(a, b); }
Array operator/(const Array& a, const Array& b) { return divide(a, b); }
Array operator<(const Array& a, const Array& b) { return less(a, b); }
Array operator<=(const Array& a, const Array& b) { return lessEqual(a, b); }
Array operator>(const Array& a, const Array& b) { return greater(a, b); }
Array operator>=(const Array& a, const Array& b) { return greaterEqual(a, b); }
// Unlike the built-in operators, these overloads do not short-circuit: both operands are always
// evaluated as C++ expressions, and the result is an element-wise Bool array.
Array operator&&(const Array& a, const Array& b) { return logicalAnd(a, b); }
Array operator||(const Array& a, const Array& b) { return logicalOr(a, b); }
Array operator!(const Array& a) { return logicalNot(a); }

}  // namespace tensor
