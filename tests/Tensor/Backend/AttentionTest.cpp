#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Buffers.h"
#include "Tensor/Backend/Kernels.h"

using namespace tensor;
using namespace tensor::backend;
using namespace backend_test;

namespace {
enum class MaskKind { None, Causal, Additive, Keep, AdditiveBroadcast };
struct AttentionCase {
  Dtype dtype;
  int64_t B, Hq, Hkv, Lq, Lk, D, Dv;
  MaskKind mask;
  bool sinks;
};
}  // namespace

// Against softmax(scale·QKᵀ + mask)·V computed naively in double.
TEST(Attention, MatchesNaiveSoftmaxWithMasksGroupedHeadsAndSinks) {
  const AttentionCase cases[] = {
      {Dtype::Float32, 1, 2, 2, 5, 7, 8, 8, MaskKind::None, false},
      {Dtype::Float32, 2, 4, 2, 9, 9, 16, 8, MaskKind::Causal, false},
      {Dtype::Float32, 1, 3, 1, 4, 300, 8, 12, MaskKind::Causal, false},     // Lq < Lk, several key blocks
      {Dtype::Float32, 1, 2, 1, 140, 600, 16, 16, MaskKind::Causal, false},  // several query blocks
      {Dtype::Float32, 1, 1, 1, 140, 140, 16, 16, MaskKind::None, false},
      {Dtype::Float32, 1, 1, 1, 129, 10, 16, 16, MaskKind::None, false},
      {Dtype::BFloat16, 1, 4, 1, 130, 520, 32, 32, MaskKind::Additive, false},
      {Dtype::BFloat16, 2, 2, 2, 1, 260, 64, 64, MaskKind::None, true},
      {Dtype::Float32, 2, 2, 1, 6, 10, 8, 8, MaskKind::Keep, false},
      {Dtype::Float32, 1, 2, 1, 20, 30, 8, 8, MaskKind::Keep, true},
      {Dtype::Float16, 1, 2, 2, 7, 33, 16, 8, MaskKind::AdditiveBroadcast, true},
      {Dtype::BFloat16, 1, 8, 2, 300, 300, 64, 64, MaskKind::Causal, true},
      // decoding shapes: a few queries against many keys
      {Dtype::BFloat16, 2, 4, 2, 1, 700, 64, 64, MaskKind::None, false},
      {Dtype::Float32, 1, 2, 1, 3, 530, 20, 24, MaskKind::Causal, true},
      {Dtype::Float32, 1, 2, 2, 4, 40, 16, 16, MaskKind::Keep, false},
      {Dtype::BFloat16, 1, 3, 3, 8, 300, 32, 32, MaskKind::Additive, false},
      {Dtype::Float16, 2, 2, 1, 1, 17, 8, 8, MaskKind::Causal, false},
  };
  uint32_t seed = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << typeName(c.dtype) << " B" << c.B << " Hq" << c.Hq << " Hkv" << c.Hkv << " Lq"
                                    << c.Lq << " Lk" << c.Lk << " mask " << static_cast<int>(c.mask));
    Typed q(c.dtype, randomFloats(static_cast<size_t>(c.B * c.Hq * c.Lq * c.D), seed++, -2.0f, 2.0f));
    Typed k(c.dtype, randomFloats(static_cast<size_t>(c.B * c.Hkv * c.Lk * c.D), seed++, -2.0f, 2.0f));
    Typed v(c.dtype, randomFloats(static_cast<size_t>(c.B * c.Hkv * c.Lk * c.Dv), seed++));
    Typed out(c.dtype, static_cast<size_t>(c.B * c.Hq * c.Lq * c.Dv));
    AttentionDesc d;
    d.dtype = c.dtype;
    d.B = c.B;
    d.Hq = c.Hq;
    d.Hkv = c.Hkv;
    d.Lq = c.Lq;
    d.Lk = c.Lk;
    d.D = c.D;
    d.Dv = c.Dv;
    d.scale = 1.0f / std::sqrt(static_cast<float>(c.D));
    d.causal = c.mask == MaskKind::Causal;
    std::vector<float> additive;
    std::vector<uint8_t> keep;
    std::vector<float> sinks = randomFloats(static_cast<size_t>(c.Hq), seed++, -1.0f, 3.0f);
    if (c.mask == MaskKind::Additive) {  // full [B, H, Lq, Lk]
      additive = randomFloats(static_cast<size_t>(c.B * c.Hq * c.Lq * c.Lk), seed++, -4.0f, 1.0f);
      d.mask = additive.data();
      d.maskStrides[0] = c.Hq * c.Lq * c.Lk;
      d.maskStrides[1] = c.Lq * c.Lk;
      d.maskStrides[2] = c.Lk;
      d.maskStrides[3] = 1;
    } else if (c.mask == MaskKind::AdditiveBroadcast) {  // [Lq, Lk] shared by batch and heads
      additive = randomFloats(static_cast<size_t>(c.Lq * c.Lk), seed++, -4.0f, 1.0f);
      d.mask = additive.data();
      d.maskStrides[2] = c.Lk;
      d.maskStrides[3] = 1;
    } else if (c.mask == MaskKind::Keep) {  // [B, 1, Lq, Lk] with one fully masked row
      keep.resize(static_cast<size_t>(c.B * c.Lq * c.Lk));
      for (size_t i = 0; i < keep.size(); ++i) keep[i] = (i * 7 % 3) != 0;
      for (int64_t j = 0; j < c.Lk; ++j) keep[static_cast<size_t>(2 * c.Lk + j)] = 0;
      d.mask = keep.data();
      d.maskDtype = Dtype::UInt8;
      d.maskStrides[0] = c.Lq * c.Lk;
      d.maskStrides[2] = c.Lk;
      d.maskStrides[3] = 1;
    }
    if (c.sinks) d.sinks = sinks.data();
    attention(d, q.data(), k.data(), v.data(), out.data());
    const double inf = std::numeric_limits<double>::infinity();
    for (int64_t b = 0; b < c.B; ++b)
      for (int64_t h = 0; h < c.Hq; ++h) {
        const int64_t hk = h / (c.Hq / c.Hkv);
        for (int64_t i = 0; i < c.Lq; ++i) {
          std::vector<double> s(static_cast<size_t>(c.Lk));
          double mx = c.sinks ? sinks[static_cast<size_t>(h)] : -inf;
          for (int64_t j = 0; j < c.Lk; ++j) {
            double dot = 0.0;
            for (int64_t e = 0; e < c.D; ++e)
              dot += double(q.exact[static_cast<size_t>(((b * c.Hq + h) * c.Lq + i) * c.D + e)]) *
                     k.exact[static_cast<size_t>(((b * c.Hkv + hk) * c.Lk + j) * c.D + e)];
            dot *= d.scale;
            const int64_t mi =
                b * d.maskStrides[0] + h * d.maskStrides[1] + i * d.maskStrides[2] + j * d.maskStrides[3];
            if (!additive.empty()) dot += additive[static_cast<size_t>(mi)];
            if (!keep.empty() && !keep[static_cast<size_t>(mi)]) dot = -inf;
            if (d.causal && j > i + c.Lk - c.Lq) dot = -inf;
            s[static_cast<size_t>(j)] = dot;
            mx = std::max(mx, dot);
          }
          double denom = c.sinks ? std::exp(sinks[static_cast<size_t>(h)] - mx) : 0.0;
          for (auto& x : s) {
            x = x == -inf ? 0.0 : std::exp(x - mx);
            denom += x;
          }
          for (int64_t e = 0; e < c.Dv; ++e) {
            double ref = 0.0;
            for (int64_t j = 0; j < c.Lk; ++j)
              ref += s[static_cast<size_t>(j)] * v.exact[static_cast<size_t>(((b * c.Hkv + hk) * c.Lk + j) * c.Dv + e)];
            ref = denom > 0.0 ? ref / denom : 0.0;
            const float got = out.get(static_cast<size_t>(((b * c.Hq + h) * c.Lq + i) * c.Dv + e));
            ASSERT_NEAR(got, ref, c.dtype == Dtype::Float32 ? 1e-4 : 2e-2)
                << "at " << b << "," << h << "," << i << "," << e;
          }
        }
      }
  }
}

TEST(Attention, RejectsHeadCountsThatDoNotGroup) {
  AttentionDesc d;
  d.Hq = 3;
  d.Hkv = 2;
  d.Lq = d.Lk = 1;
  d.D = d.Dv = 4;
  float buf[64] = {};
  EXPECT_THROW(attention(d, buf, buf, buf, buf), std::invalid_argument);
}
