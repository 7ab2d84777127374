#pragma once
// The loops of the element-wise primitives, whose nodes Tensor/Ops/Elementwise.cpp builds: one per
// arity with the operation as a tag. They compute in float for floating dtypes (half precision
// rounded once on store) and in 64-bit integers otherwise, over operands broadcast to the output.
#include <cstdint>
#include <initializer_list>

#include "Tensor/Core/Node.h"

namespace tensor::detail {

enum class UnaryOp {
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

// A unary operation with its parameters: Elu's alpha and LeakyRelu's slope in p0, NanToNum's values
// for NaN, +inf and -inf in p0, p1 and p2.
struct UnaryFn {
  UnaryOp op;
  double p0 = 0, p1 = 0, p2 = 0;
};

// out = fn(in), `out`'s shape and dtype set; plain floating-point buffers go through the backend's
// vector math where it has the operation.
void evalUnary(const UnaryFn& fn, const ArrayNode& in, ArrayNode& out);
// The operation over n values of each operand in a fused pass, with the bits of evalUnary (as
// Primitive::applyFloat takes them).
void applyUnary(const UnaryFn& fn, const float* const* in, float* r, int64_t n, Dtype dtype, bool plainInput);

enum class BinaryOp {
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

// out = op(a, b), computed in the family of `compute` (comparisons give bool outputs).
void evalBinary(BinaryOp op, Dtype compute, const ArrayNode& a, const ArrayNode& b, ArrayNode& out);
// The float operation over n values of each operand in a fused pass.
void applyBinary(BinaryOp op, const float* const* in, float* r, int64_t n);

// out = condition ? a : b, element by element.
void evalSelect(const ArrayNode& condition, const ArrayNode& a, const ArrayNode& b, ArrayNode& out);
void applySelect(const float* const* in, float* r, int64_t n);

// A float32 operation with a register form (Primitive::laneOp) over plain float32 operands, of the
// output's shape or single values: one pass of the backend's register code, the same bits as the
// scalar loop. False, and nothing done, for any other node.
bool registerPass(ArrayNode& out, std::initializer_list<const ArrayNode*> in);

// Inverse error function in single precision.
float erfinvf(float y);

}  // namespace tensor::detail
