// Chains of float32 element-wise operations run in registers, a tile of vectors at a time.
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/Lanes.h"

namespace tensor::backend::SV_LEVEL {

#if defined(TENSOR_BACKEND_LANES512) || defined(TENSOR_BACKEND_LANES256)
namespace {

using L = detail::NativeLanes;
using F = L::F;

// Vectors per tile: the tile's values stay in registers across the steps (AVX2 has half the
// registers of AVX-512).
constexpr int kTile = L::count == 16 ? 8 : 4;

template <int T, bool Partial>
struct Tile {
  int64_t at;     // first element
  int64_t valid;  // elements of the tile inside the run (Partial only)
  F v[T];

  F read(const float* p, int t) const {
    if constexpr (Partial)
      return L::load(p + at + t * L::count, valid - t * L::count);
    else
      return L::load(p + at + t * L::count);
  }

  F read(const float* p, bool scalar, const F& value, int t) const { return scalar ? value : read(p, t); }

  template <class Fn>
  void unary(const LaneStep& s, Fn fn) {
    if (s.a) {
      const F av = s.aScalar ? L::set(*s.a) : L::zero();
      for (int t = 0; t < T; ++t) v[t] = fn(read(s.a, s.aScalar, av, t));
    } else {
      for (int t = 0; t < T; ++t) v[t] = fn(v[t]);
    }
  }

  template <class Fn>
  void binary(const LaneStep& s, Fn fn) {
    const F av = s.a && s.aScalar ? L::set(*s.a) : L::zero(), bv = s.b && s.bScalar ? L::set(*s.b) : L::zero();
    if (s.a && s.b) {
      for (int t = 0; t < T; ++t) v[t] = fn(read(s.a, s.aScalar, av, t), read(s.b, s.bScalar, bv, t));
    } else if (s.b) {
      for (int t = 0; t < T; ++t) v[t] = fn(v[t], read(s.b, s.bScalar, bv, t));
    } else if (s.a) {
      for (int t = 0; t < T; ++t) v[t] = fn(read(s.a, s.aScalar, av, t), v[t]);
    } else {
      for (int t = 0; t < T; ++t) v[t] = fn(v[t], v[t]);
    }
  }

  void run(const LaneStep* steps, int count, float* out) {
    for (int j = 0; j < count; ++j) {
      const LaneStep& s = steps[j];
      switch (s.op) {
        case LaneOp::Add:
          binary(s, [](F x, F y) { return L::add(x, y); });
          break;
        case LaneOp::Subtract:
          binary(s, [](F x, F y) { return L::sub(x, y); });
          break;
        case LaneOp::Multiply:
          binary(s, [](F x, F y) { return L::mul(x, y); });
          break;
        case LaneOp::Divide:
          binary(s, [](F x, F y) { return L::div(x, y); });
          break;
        case LaneOp::Maximum:
          // x if x is NaN or x > y, else y (y when it is NaN: the comparison is false).
          binary(s, [](F x, F y) { return L::select(L::either(L::isNan(x), L::gt(x, y)), x, y); });
          break;
        case LaneOp::Minimum:
          binary(s, [](F x, F y) { return L::select(L::either(L::isNan(x), L::lt(x, y)), x, y); });
          break;
        case LaneOp::Negative:
          unary(s, [](F x) { return L::bits(L::ixor(L::bits(x), L::iset(int32_t(0x80000000u)))); });
          break;
        case LaneOp::Abs:
          unary(s, [](F x) { return L::abs(x); });
          break;
        case LaneOp::Square:
          unary(s, [](F x) { return L::mul(x, x); });
          break;
        case LaneOp::Relu:
          // x when x > 0 or NaN, else +0.
          unary(s, [](F x) { return L::select(L::either(L::isNan(x), L::gt(x, L::zero())), x, L::zero()); });
          break;
      }
    }
    for (int t = 0; t < T; ++t) {
      if constexpr (Partial)
        L::store(out + at + t * L::count, v[t], valid - t * L::count);
      else
        L::store(out + at + t * L::count, v[t]);
    }
  }
};

}  // namespace

bool lanePrograms() { return true; }

void laneProgram(const LaneStep* steps, int count, int64_t n, float* out) {
  constexpr int64_t tile = int64_t(kTile) * L::count;
  int64_t i = 0;
  for (; i + tile <= n; i += tile) Tile<kTile, false>{i, tile, {}}.run(steps, count, out);
  for (; i < n; i += L::count) Tile<1, true>{i, n - i, {}}.run(steps, count, out);
}

#else

bool lanePrograms() { return false; }
void laneProgram(const LaneStep*, int, int64_t, float*) {}

#endif

}  // namespace tensor::backend::SV_LEVEL
