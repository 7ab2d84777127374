/*
 * Checks the attention kernels against a plain softmax computed in double. The first test walks a
 * table of shapes, dtypes and masks: each case fills typed buffers, describes them in an
 * AttentionDesc, runs `attention`, then recomputes every output element from the values as stored.
 * The piece test does the same for `attentionFew`, with keys and values split over separately laid
 * out buffers and a joined copy kept as the reference. Both entry points must also throw
 * std::invalid_argument on inconsistent shapes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "Buffers.h"
#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::test {

namespace {
// Causal sets a flag in the descriptor and needs no mask buffer. The additive kinds supply floats
// that are added to the scaled scores, Keep supplies bytes where zero hides a key.
enum class MaskKind { None, Causal, Additive, Keep, AdditiveBroadcast };
// Hq must be a multiple of Hkv, since the reference divides by Hq / Hkv. A Keep case needs Lq of
// at least 3, because its row 2 is blanked.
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
  // Every buffer takes the next seed, so no two in the test share a random sequence, while the
  // fixed start makes a failure repeatable.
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
    // Drawn in every case, so the seed advances alike with or without sinks; the kernel sees them
    // only when the case asks for it. There is one sink per query head, shared by all batches and
    // queries.
    std::vector<float> sinks = randomFloats(static_cast<size_t>(c.Hq), seed++, -1.0f, 3.0f);
    if (c.mask == MaskKind::Additive) {  // full [B, H, Lq, Lk]
      additive = randomFloats(static_cast<size_t>(c.B * c.Hq * c.Lq * c.Lk), seed++, -4.0f, 1.0f);
      d.mask = additive.data();
      // Mask strides count elements, not bytes, in the order batch, head, query, key.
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
      // Drops each entry whose flat index is a multiple of 3: indices 0 to 3 give 0, 1, 2, 0.
      for (size_t i = 0; i < keep.size(); ++i) keep[i] = (i * 7 % 3) != 0;
      // Hides every key from query 2 of batch 0. The expected output there is zero, with or
      // without a sink, so a kernel dividing zero by zero would fail with NaN.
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
        // Consecutive query heads share a key/value head: with Hq 8 and Hkv 2, heads 0 to 3 read
        // head 0 and heads 4 to 7 read head 1.
        const int64_t hk = h / (c.Hq / c.Hkv);
        for (int64_t i = 0; i < c.Lq; ++i) {
          std::vector<double> s(static_cast<size_t>(c.Lk));
          // The maximum takes in the sink, so that after subtracting it no exponent is above zero
          // and exp cannot overflow.
          double mx = c.sinks ? sinks[static_cast<size_t>(h)] : -inf;
          for (int64_t j = 0; j < c.Lk; ++j) {
            double dot = 0.0;
            // Uses the values read back from storage, so rounding the inputs to a 16-bit dtype
            // does not count as kernel error.
            for (int64_t e = 0; e < c.D; ++e)
              dot += double(q.exact[static_cast<size_t>(((b * c.Hq + h) * c.Lq + i) * c.D + e)]) *
                     k.exact[static_cast<size_t>(((b * c.Hkv + hk) * c.Lk + j) * c.D + e)];
            dot *= d.scale;
            // Goes through the same strides the kernel was given; a stride of zero makes that axis
            // share one mask. Without a mask buffer the index is computed but not used.
            const int64_t mi =
                b * d.maskStrides[0] + h * d.maskStrides[1] + i * d.maskStrides[2] + j * d.maskStrides[3];
            if (!additive.empty()) dot += additive[static_cast<size_t>(mi)];
            if (!keep.empty() && !keep[static_cast<size_t>(mi)]) dot = -inf;
            // Queries line up with the end of the keys. With Lq 4 and Lk 300, query 0 sees keys 0
            // to 296 and query 3 sees all 300.
            if (d.causal && j > i + c.Lk - c.Lq) dot = -inf;
            s[static_cast<size_t>(j)] = dot;
            mx = std::max(mx, dot);
          }
          // A sink adds its weight to the denominator but has no value vector, so it only shrinks
          // the output.
          double denom = c.sinks ? std::exp(sinks[static_cast<size_t>(h)] - mx) : 0.0;
          for (auto& x : s) {
            // Hidden keys are tested for explicitly: in a fully masked row without a sink mx is
            // -inf too, and the subtraction would give NaN.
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
  // Three query heads cannot be shared out evenly over two key/value heads.
  d.Hq = 3;
  d.Hkv = 2;
  d.Lq = d.Lk = 1;
  d.D = d.Dv = 4;
  float buf[64] = {};
  EXPECT_THROW(attention(d, buf, buf, buf, buf), std::invalid_argument);
}

// A decoding step's keys and values in three pieces of other dtypes and layouts give the attention
// over their concatenation: causal rule and additive mask along the joined axis, grouped heads,
// values of another width, the keys cut into splits whose boundaries fall inside pieces. Layouts:
// channel-major float16 as a compiled model's cache holds them, position-major bfloat16 rows of
// every head side by side, float32 strided both ways; then every piece rows of every head side by
// side (a projection's output, read a run of whole rows at a time).
namespace {
void checkPieces(bool sideBySide);
}  // namespace

TEST(Attention, PiecesAreAttendedAsIfConcatenated) {
  for (const bool sideBySide : {false, true}) {
    SCOPED_TRACE(sideBySide ? "rows of every head" : "mixed layouts");
    checkPieces(sideBySide);
  }
}

namespace {
// Builds each piece in its own dtype and layout while copying the stored values into one
// contiguous reference, then compares `attentionFew` with a softmax over that reference.
void checkPieces(bool sideBySide) {
  const int64_t B = 2, Hq = 4, Hkv = 2, Lq = 3, D = 24, Dv = 20;
  const int64_t lengths[3] = {300, 7, 5}, Lk = 312;
  const Dtype dtypes[3] = {Dtype::Float16, Dtype::BFloat16, Dtype::Float32};
  // Strides (batch, head, position, channel) of piece p for rows of `width` over n positions:
  // channel-major [B, Hkv, width, n]; rows of every head side by side [B, n, Hkv, width]; rows of
  // 2·width + 3 elements with every other element used.
  const auto stridesOf = [&](int p, int64_t width, int64_t n) -> std::array<int64_t, 4> {
    if (p == 0 && !sideBySide) return {Hkv * width * n, width * n, 1, n};
    // For keys, width 24 and two heads put successive positions 48 elements apart.
    if (p == 1 || sideBySide) return {n * Hkv * width, width, Hkv * width, 1};
    // For width 24 a row takes 51 elements, of which the even ones up to 46 are used. The gaps
    // hold random values too, so a reader that ignored the strides would get wrong results.
    const int64_t row = 2 * width + 3;
    return {Hkv * n * row, n * row, row, 2};
  };
  uint32_t seed = 40;
  std::vector<Typed> keyStore, valueStore;
  std::vector<AttentionPiece> keys, values;
  // Reference keys and values [B, Hkv, Lk, width] as stored.
  std::vector<double> kRef(size_t(B * Hkv * Lk * D)), vRef(size_t(B * Hkv * Lk * Dv));
  // Where the current piece starts on the joined key axis: 0, 300, then 307.
  int64_t base = 0;
  for (int p = 0; p < 3; ++p) {
    const int64_t n = lengths[p];
    for (int which = 0; which < 2; ++which) {
      const int64_t width = which == 0 ? D : Dv;
      AttentionPiece piece;
      piece.dtype = dtypes[p];
      piece.length = n;
      const auto st = stridesOf(p, width, n);
      std::copy(st.begin(), st.end(), piece.strides);
      // The batch stride spans one whole batch, gaps included, so B times it is the size of the
      // store.
      Typed store(piece.dtype, randomFloats(size_t(B * piece.strides[0]), seed++, -2.0f, 2.0f));
      auto& ref = which == 0 ? kRef : vRef;
      for (int64_t b = 0; b < B; ++b)
        for (int64_t h = 0; h < Hkv; ++h)
          for (int64_t j = 0; j < n; ++j)
            for (int64_t c = 0; c < width; ++c)
              ref[size_t(((b * Hkv + h) * Lk + base + j) * width + c)] = store.exact[size_t(
                  b * piece.strides[0] + h * piece.strides[1] + j * piece.strides[2] + c * piece.strides[3])];
      (which == 0 ? keyStore : valueStore).push_back(std::move(store));
      (which == 0 ? keys : values).push_back(piece);
    }
    base += n;
  }
  // The pieces only point at the bytes; the stores own them and must outlive the calls. Pointers
  // are taken once both vectors have stopped growing.
  for (int p = 0; p < 3; ++p) {
    keys[size_t(p)].data = keyStore[size_t(p)].bytes.data();
    values[size_t(p)].data = valueStore[size_t(p)].bytes.data();
  }
  Typed q(Dtype::BFloat16, randomFloats(size_t(B * Hq * Lq * D), seed++, -1.0f, 1.0f));
  std::vector<float> additive = randomFloats(size_t(Lq * Lk), seed++, -3.0f, 0.5f);
  AttentionDesc d;
  d.dtype = Dtype::BFloat16;
  d.B = B;
  d.Hq = Hq;
  d.Hkv = Hkv;
  d.Lq = Lq;
  d.Lk = Lk;
  d.D = D;
  d.Dv = Dv;
  d.scale = 0.3f;
  d.causal = true;
  d.mask = additive.data();
  d.maskStrides[2] = Lk;
  d.maskStrides[3] = 1;
  Typed out(Dtype::BFloat16, size_t(B * Hq * Lq * Dv));
  attentionFew(d, q.bytes.data(), keys, values, out.bytes.data());
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < Hq; ++h)
      for (int64_t i = 0; i < Lq; ++i) {
        // The causal rule is applied by ending the loops early: with Lk 312 and Lq 3, queries 0, 1
        // and 2 see 310, 311 and 312 keys.
        const int64_t hk = h / (Hq / Hkv), visible = i + Lk - Lq + 1;
        std::vector<double> s(static_cast<size_t>(visible));
        double mx = -1e300, denom = 0;
        for (int64_t j = 0; j < visible; ++j) {
          double dot = 0;
          for (int64_t c = 0; c < D; ++c)
            dot += double(q.exact[size_t(((b * Hq + h) * Lq + i) * D + c)]) *
                   kRef[size_t(((b * Hkv + hk) * Lk + j) * D + c)];
          s[size_t(j)] = dot * d.scale + additive[size_t(i * Lk + j)];
          mx = std::max(mx, s[size_t(j)]);
        }
        // Replaces each score by its unnormalised weight and sums it in the same step; the
        // division by denom waits until the comparison.
        for (auto& x : s) denom += x = std::exp(x - mx);
        for (int64_t c = 0; c < Dv; ++c) {
          double ref = 0;
          for (int64_t j = 0; j < visible; ++j) ref += s[size_t(j)] * vRef[size_t(((b * Hkv + hk) * Lk + j) * Dv + c)];
          ASSERT_NEAR(out.get(size_t(((b * Hq + h) * Lq + i) * Dv + c)), ref / denom, 2e-2)
              << b << "," << h << "," << i << "," << c;
        }
      }
  // Keys and values shrink together, so they still agree with each other and only the total, 311
  // against 312, is wrong.
  keys[2].length = 4;  // the pieces no longer add up to Lk
  values[2].length = 4;
  EXPECT_THROW(attentionFew(d, q.bytes.data(), keys, values, out.bytes.data()), std::invalid_argument);
}
}  // namespace

}  // namespace tensor::backend::test
