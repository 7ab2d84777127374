/*
 * Computes a gated recurrent linear attention on the CPU as a named kernel, splitting the work so
 * that it runs in parallel without locks. The public entry checks shapes, registers the kernel on
 * first use, converts its inputs to float32 and calls the kernel by name. The kernel cuts each
 * value head's rows into blocks of up to 16 and hands each block to one task, which steps through
 * the tokens in order. Tasks share the input pointers and two output buffers, but write disjoint
 * ranges of them.
 */
#include "FluxTextEncoders/Model/Qwen35/GatedDeltaRule.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;

namespace {

// Value channels carried together: one vector register of float32 lanes.
constexpr int64_t blockRows = 16;

struct Sizes {
  int64_t B, L, Hk, Dk, Hv, Dv;
};

// The aliasing pointer keeps the vector alive for as long as the array holds it, so the buffer is
// handed over without a copy.
Array owned(std::shared_ptr<std::vector<float>> data, const tensor::Shape& shape) {
  float* p = data->data();
  return Array::fromExternal(p, shape, tensor::float32, std::shared_ptr<const void>(data, p));
}

// One block of up to 16 value channels of one (batch, value head) through every token. The block of
// S is kept transposed, s[j][i] = S[row0 + i][j], so that each key feature j updates 16 rows at once.
void runBlock(const Sizes& z, int64_t b, int64_t h, int64_t row0, const float* q, const float* k, const float* v,
              const float* g, const float* beta, const float* state, float* out, float* newState) {
  // The last block may be short: Dv = 40 gives blocks of 16, 16 and 8 rows. Unused lanes start at
  // zero and receive a zero delta, so the fixed 16-lane loops can run over them.
  const int64_t rows = std::min(blockRows, z.Dv - row0);
  // Consecutive value heads share a key head: with Hv = 8 and Hk = 4, value head 5 uses key head
  // 2.
  const int64_t kh = h / (z.Hv / z.Hk);
  std::vector<float> block(size_t(z.Dk * blockRows), 0.0f);
  float* s = block.data();
  const float* S0 = state + ((b * z.Hv + h) * z.Dv + row0) * z.Dk;
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t j = 0; j < z.Dk; ++j) s[j * blockRows + i] = S0[i * z.Dk + j];

  auto keyAt = [&](int64_t t) { return k + ((b * z.L + t) * z.Hk + kh) * z.Dk; };
  // S·k of the coming token, from the state before its decay.
  alignas(64) float read[blockRows] = {};
  // Later reads come out of the previous token's sweep, so only the first needs its own pass. An
  // empty sequence has no first key, and its state is copied through unchanged.
  if (z.L > 0) {
    const float* k0 = keyAt(0);
    for (int64_t j = 0; j < z.Dk; ++j)
      for (int64_t i = 0; i < blockRows; ++i) read[i] += s[j * blockRows + i] * k0[j];
  }
  for (int64_t t = 0; t < z.L; ++t) {
    const int64_t gi = (b * z.L + t) * z.Hv + h;
    const float decay = g[gi], rate = beta[gi];
    const float* kt = keyAt(t);
    const float* qt = q + ((b * z.L + t) * z.Hk + kh) * z.Dk;
    const float* vt = v + gi * z.Dv + row0;
    alignas(64) float delta[blockRows] = {};
    // read was taken before the decay, so scaling it by decay gives the decayed state's product
    // with k. With one feature, S = 2, k = 1, g = 0.5, v = 3 and beta = 0.5, delta is (3 − 1) ·
    // 0.5 = 1 and the new S is 1 + 1 = 2. The loop stops at rows because further values belong to
    // another head or lie past the buffer.
    for (int64_t i = 0; i < rows; ++i) delta[i] = (vt[i] - decay * read[i]) * rate;
    alignas(64) float o[blockRows] = {};
    alignas(64) float next[blockRows] = {};
    if (t + 1 < z.L) {
      // The write, the read-out of this token and the read of the next in one sweep over the block.
      const float* kn = keyAt(t + 1);
      for (int64_t j = 0; j < z.Dk; ++j) {
        float* sj = s + j * blockRows;
        for (int64_t i = 0; i < blockRows; ++i) {
          const float x = decay * sj[i] + delta[i] * kt[j];
          sj[i] = x;
          o[i] += x * qt[j];
          next[i] += x * kn[j];
        }
      }
    } else {
      for (int64_t j = 0; j < z.Dk; ++j) {
        float* sj = s + j * blockRows;
        for (int64_t i = 0; i < blockRows; ++i) {
          const float x = decay * sj[i] + delta[i] * kt[j];
          sj[i] = x;
          o[i] += x * qt[j];
        }
      }
    }
    // Only the real rows are copied out; a full 16 would overwrite a neighbour's output.
    std::copy(o, o + rows, out + gi * z.Dv + row0);
    std::copy(next, next + blockRows, read);
  }
  float* S1 = newState + ((b * z.Hv + h) * z.Dv + row0) * z.Dk;
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t j = 0; j < z.Dk; ++j) S1[i * z.Dk + j] = s[j * blockRows + i];
}

std::vector<Array> kernel(const std::vector<Array>& in) {
  const Array &q = in[0], &k = in[1], &v = in[2], &g = in[3], &beta = in[4], &state = in[5];
  const Sizes z{q.shape(0), q.shape(1), q.shape(2), q.shape(3), v.shape(2), v.shape(3)};
  auto out = std::make_shared<std::vector<float>>(size_t(z.B * z.L * z.Hv * z.Dv));
  auto newState = std::make_shared<std::vector<float>>(size_t(z.B * z.Hv * z.Dv * z.Dk));
  const int64_t blocks = (z.Dv + blockRows - 1) / blockRows;
  const float *qp = q.data<float>(), *kp = k.data<float>(), *vp = v.data<float>(), *gp = g.data<float>(),
              *bp = beta.data<float>(), *sp = state.data<float>();
  float *op = out->data(), *np = newState->data();
  tensor::backend::parallelFor(z.B * z.Hv * blocks, 1, [&](int64_t begin, int64_t end) {
    for (int64_t task = begin; task < end; ++task) {
      // With 3 blocks and 8 value heads, task 29 is block 2 of head 1 in batch 1.
      const int64_t blk = task % blocks, h = (task / blocks) % z.Hv, b = task / (blocks * z.Hv);
      runBlock(z, b, h, blk * blockRows, qp, kp, vp, gp, bp, sp, op, np);
    }
  });
  return {owned(out, {z.B, z.L, z.Hv, z.Dv}), owned(newState, {z.B, z.Hv, z.Dv, z.Dk})};
}

void ensureRegistered() {
  static std::once_flag once;
  std::call_once(once, [] { tensor::fast::registerKernel(GatedDeltaRule::kernelName, kernel); });
}

}  // namespace

std::pair<Array, Array> GatedDeltaRule::run(const Array& q, const Array& k, const Array& v, const Array& g,
                                            const Array& beta, const Array& state) {
  const int64_t B = q.shape(0), L = q.shape(1), Hk = q.shape(2), Dk = q.shape(3);
  const int64_t Hv = v.shape(2), Dv = v.shape(3);
  // Hk is tested for zero before it is used as a divisor.
  if (k.shape() != q.shape() || v.shape(0) != B || v.shape(1) != L || Hk == 0 || Hv % Hk != 0 ||
      g.shape() != tensor::Shape{B, L, Hv} || beta.shape() != g.shape() ||
      state.shape() != tensor::Shape{B, Hv, Dv, Dk})
    throw tensor::TensorError("gated delta rule: shapes do not match");
  ensureRegistered();
  auto f32 = [](const Array& a) { return tensor::astype(a, tensor::float32); };
  const auto outs = tensor::fast::callKernel(kernelName, {f32(q), f32(k), f32(v), f32(g), f32(beta), f32(state)},
                                             {{{B, L, Hv, Dv}, tensor::float32}, {{B, Hv, Dv, Dk}, tensor::float32}});
  return {outs[0], outs[1]};
}

}  // namespace fluxtext
