// Counter-based random numbers: Threefry-2x32 (20 rounds) over the element index, so every element
// depends only on the key and its position, never on how the work is split between threads.
#include "Tensor/Random.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "Tensor/Core/ElementwiseLoops.h"
#include "Tensor/Ops/OpsCommon.h"

namespace tensor::random {

namespace {

// r must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined. The rotations
// in R all do.
inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Turns a key and a 64-bit counter, each split into two words, into two output words with no state
// kept between calls. Five blocks of four rounds make up the 20 rounds; even blocks use the first
// half of R and odd ones the second. The additions rely on unsigned wraparound.
void threefry(uint32_t k0, uint32_t k1, uint32_t c0, uint32_t c1, uint32_t& o0, uint32_t& o1) {
  static constexpr int R[8] = {13, 15, 26, 6, 17, 29, 16, 24};
  const uint32_t k2 = k0 ^ k1 ^ 0x1BD11BDAu;
  const uint32_t ks[3] = {k0, k1, k2};
  uint32_t x0 = c0 + k0, x1 = c1 + k1;
  for (int block = 0; block < 5; ++block) {
    for (int r = 0; r < 4; ++r) {
      x0 += x1;
      x1 = rotl(x1, R[(block % 2) * 4 + r]);
      x1 ^= x0;
    }
    // Key words are mixed in after each block in rotating order: block 0 adds ks[1] and ks[2],
    // block 1 adds ks[2] and ks[0]. The block number added to x1 keeps the injections distinct.
    x0 += ks[(block + 1) % 3];
    x1 += ks[(block + 2) % 3] + static_cast<uint32_t>(block + 1);
  }
  o0 = x0;
  o1 = x1;
}

// The default key shared by the whole process; key may only be read or written with mutex held. It
// starts from std::random_device, so code that needs repeatable draws has to call seed() or pass a
// key.
struct State {
  std::mutex mutex;
  uint32_t key[2];
  State() {
    std::random_device rd;
    key[0] = rd();
    key[1] = rd();
  }
};
State& state() {
  // A local static is built on first use, and thread-safely, so draws work even during the
  // initialisation of other static objects.
  static State s;
  return s;
}

void keyWords(const Array& key, uint32_t& k0, uint32_t& k1) {
  if (key.isNull()) {
    // A null key takes a fresh one from the default state, so each such call advances it.
    // nextKey() locks the state mutex, which is not recursive, so this must not be called with
    // that mutex held.
    Array k = nextKey();
    keyWords(k, k0, k1);
    return;
  }
  if (key.size() != 2) throw TensorError("random: a key is a uint32 array of 2 elements");
  const std::vector<uint32_t> w = astype(key, Dtype::UInt32).toVector<uint32_t>();
  k0 = w[0];
  k1 = w[1];
}

// n random 32-bit words from the key: word i is half of the block at counter i / 2.
std::vector<uint32_t> words(uint32_t k0, uint32_t k1, int64_t n) {
  std::vector<uint32_t> out(static_cast<size_t>(n));
  // Each block gives two words and writes only its own two slots, so threads need no locking. For
  // n = 5 there are 3 blocks, and the second half of the last one is dropped.
  const int64_t blocks = (n + 1) / 2;
  backend::parallelFor(blocks, 4096, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      uint32_t o0, o1;
      threefry(k0, k1, static_cast<uint32_t>(b >> 32), static_cast<uint32_t>(b), o0, o1);
      out[2 * b] = o0;
      if (2 * b + 1 < n) out[2 * b + 1] = o1;
    }
  });
  return out;
}

// Draws are computed when the array is evaluated, so an initialisation that update() replaces
// before use costs nothing.
enum class Draw { Uniform, Normal, Gumbel };

// The key words are stored when the node is created, so the values do not depend on when, or in
// what order, arrays are evaluated.
class RandomDraw : public detail::Primitive {
 public:
  Draw draw;
  uint32_t k0, k1;
  float a, b;  // uniform: low, high; normal: loc, scale
  RandomDraw(Draw d, uint32_t key0, uint32_t key1, float p, float q) : draw(d), k0(key0), k1(key1), a(p), b(q) {}
  const char* name() const override { return "Random"; }
  void eval(const std::vector<Array>&, detail::ArrayNode& out) override {
    const int64_t n = out.size();
    Array o = detail::makeEvaluated(out.shape, Dtype::Float32);
    float* f = reinterpret_cast<float*>(o.node()->bytes());
    const int64_t blocks = (n + 1) / 2;
    // The smallest float above -1 and the smallest positive normal float keep the inverse error
    // function and the logarithm below away from arguments where they are infinite.
    const float lo = std::nextafter(-1.0f, 0.0f);
    const float tiny = std::numeric_limits<float>::min();
    backend::parallelFor(blocks, 4096, [&](int64_t b0, int64_t b1) {
      for (int64_t blk = b0; blk < b1; ++blk) {
        uint32_t w[2];
        threefry(k0, k1, static_cast<uint32_t>(blk >> 32), static_cast<uint32_t>(blk), w[0], w[1]);
        for (int h = 0; h < 2 && 2 * blk + h < n; ++h) {
          // The top 24 bits give a multiple of 2^-24 in [0, 1), which float32 holds exactly; the
          // word 0x80000000 becomes 0.5.
          const float u = static_cast<float>(w[h] >> 8) * (1.0f / 16777216.0f);
          float v;
          switch (draw) {
            case Draw::Uniform: {
              v = a + (b - a) * u;
              // Rounding can lift the result to b although u is below 1, so it is pulled back to
              // the next float towards a, keeping the upper bound exclusive. When both bounds are
              // equal, v stays at that value.
              if (v >= b && b > a) v = std::nextafter(b, a);
              break;
            }
            case Draw::Normal:
              // u is stretched to (-1, 1), and sqrt(2) * erfinv of that is the standard normal
              // quantile: u = 0.5 lands at about 0 and so yields about loc.
              v = a + b * 1.41421356237f * detail::erfinvf(std::max(lo, lo + (1.0f - lo) * u));
              break;
            default:
              v = -std::log(-std::log(std::max(u, tiny)));
              break;
          }
          f[2 * blk + h] = v;
        }
      }
    });
    out.setContiguousData(o.node()->buffer);
  }
};

Array drawArray(Draw d, const Shape& shape, Dtype dtype, float p, float q, const Array& key) {
  uint32_t k0, k1;
  // The default key is consumed here rather than in eval, so keyless draws depend on the order of
  // these calls. Values are generated as float32 and then cast, so the dtype does not change which
  // numbers are drawn.
  keyWords(key, k0, k1);
  for (auto s : shape)
    if (s < 0) throw TensorError("random: negative dimension");
  return astype(detail::makeArray(shape, Dtype::Float32, std::make_shared<RandomDraw>(d, k0, k1, p, q), {}), dtype);
}

void checkFloat(Dtype d, const char* op) {
  if (!isFloating(d)) throw TensorError(std::string("random.") + op + ": floating-point dtype required");
}

}  // namespace

void seed(uint64_t s) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // The high half goes into word 0 and the low half into word 1, as in key(), so seed(s) sets the
  // same state as a KeyScope built from key(s).
  state().key[0] = static_cast<uint32_t>(s >> 32);
  state().key[1] = static_cast<uint32_t>(s);
}

Array key(uint64_t s) {
  return Array::fromVector(std::vector<uint32_t>{static_cast<uint32_t>(s >> 32), static_cast<uint32_t>(s)}, {2});
}

Array split(const Array& k, int num) {
  if (num < 1) throw TensorError("random.split: num must be positive");
  uint32_t k0, k1;
  keyWords(detail::need(k, "random.split"), k0, k1);
  // Row i is the block at counter i, so asking for more keys leaves the earlier rows unchanged.
  // These are the same words that bits() would return for k, so a key that was split should not
  // also be used for drawing.
  return Array::fromVector(words(k0, k1, 2 * int64_t(num)), {num, 2});
}

Array nextKey() {
  std::lock_guard<std::mutex> lock(state().mutex);
  // Of the four words, the first two replace the state and the last two are handed out, so the
  // returned key is not the one the next call starts from. Holding the lock across the read and
  // the write keeps two threads from getting the same key.
  const std::vector<uint32_t> w = words(state().key[0], state().key[1], 4);
  state().key[0] = w[0];
  state().key[1] = w[1];
  return Array::fromVector(std::vector<uint32_t>{w[2], w[3]}, {2});
}

Array bits(const Shape& shape, int width, const Array& key) {
  uint32_t k0, k1;
  keyWords(key, k0, k1);
  const int64_t n = detail::shapeSize(shape);
  // Each element uses a whole 32-bit word whatever the width; the narrower types keep its low
  // bits, so 0x12345678 becomes 0x5678 or 0x78.
  std::vector<uint32_t> w = words(k0, k1, n);
  switch (width) {
    case 4:
      return Array::fromVector(w, shape, Dtype::UInt32);
    case 2: {
      std::vector<uint16_t> v(w.size());
      for (size_t i = 0; i < w.size(); ++i) v[i] = static_cast<uint16_t>(w[i]);
      return Array::fromVector(v, shape, Dtype::UInt16);
    }
    case 1: {
      std::vector<uint8_t> v(w.size());
      for (size_t i = 0; i < w.size(); ++i) v[i] = static_cast<uint8_t>(w[i]);
      return Array::fromVector(v, shape, Dtype::UInt8);
    }
    default:
      throw TensorError("random.bits: width must be 1, 2 or 4 bytes");
  }
}

Array uniform(const Shape& shape, Dtype dtype, double low, double high, const Array& key) {
  checkFloat(dtype, "uniform");
  return drawArray(Draw::Uniform, shape, dtype, float(low), float(high), key);
}

Array uniform(const Array& low, const Array& high, const Shape& shape, Dtype dtype, const Array& key) {
  checkFloat(dtype, "uniform");
  Array u = uniform(shape, Dtype::Float32, 0.0, 1.0, key);
  // Scaling unit draws with array operations lets low and high differ from element to element
  // through broadcasting.
  return astype(add(low, multiply(subtract(high, low), u)), dtype);
}

Array normal(const Shape& shape, Dtype dtype, double loc, double scale, const Array& key) {
  checkFloat(dtype, "normal");
  return drawArray(Draw::Normal, shape, dtype, float(loc), float(scale), key);
}

Array truncatedNormal(const Array& lower, const Array& upper, const Shape& shape, Dtype dtype, const Array& key) {
  checkFloat(dtype, "truncatedNormal");
  const float s2 = 1.41421356237f;
  // This samples by inverting the distribution: erf(x / sqrt(2)) maps the bounds into erf space, a
  // uniform draw is taken between them, and erfinv maps it back. Bounds of -2 and 2 become about
  // -0.954 and 0.954. The final clip removes any overshoot from rounding.
  Array lo = erf(divide(astype(lower, Dtype::Float32), Array(s2)));
  Array hi = erf(divide(astype(upper, Dtype::Float32), Array(s2)));
  Array u = uniform(lo, hi, shape, Dtype::Float32, key);
  Array r = multiply(erfinv(u), Array(s2));
  return astype(clip(r, astype(lower, Dtype::Float32), astype(upper, Dtype::Float32)), dtype);
}

Array randint(int64_t low, int64_t high, const Shape& shape, Dtype dtype, const Array& key) {
  if (high <= low) throw TensorError("random.randint: high must exceed low");
  uint32_t k0, k1;
  keyWords(key, k0, k1);
  const int64_t n = detail::shapeSize(shape);
  const std::vector<uint32_t> w = words(k0, k1, 2 * n);
  const uint64_t span = static_cast<uint64_t>(high - low);
  std::vector<int64_t> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    // Two words form one 64-bit number, which keeps the bias of the modulo negligible for small
    // spans. With low -3 and high 4 the span is 7, so r = 12 gives -3 + 5 = 2; high itself is not
    // returned.
    const uint64_t r = (static_cast<uint64_t>(w[2 * i]) << 32) | w[2 * i + 1];
    v[i] = low + static_cast<int64_t>(r % span);
  }
  return Array::fromVector(v, shape, dtype);
}

Array bernoulli(const Array& p, const Shape& shape, const Array& key) {
  detail::need(p, "random.bernoulli");
  // Since draws lie in [0, 1) and the comparison is strict, p = 0 is always false and p = 1 always
  // true.
  return less(uniform(shape, Dtype::Float32, 0.0, 1.0, key), p);
}

Array gumbel(const Shape& shape, Dtype dtype, const Array& key) {
  checkFloat(dtype, "gumbel");
  return drawArray(Draw::Gumbel, shape, dtype, 0.0f, 0.0f, key);
}

Array categorical(const Array& logits, int axis, std::optional<int> numSamples, const Array& key) {
  detail::need(logits, "random.categorical");
  const int ax = detail::normalizeAxis(axis, logits.ndim(), "random.categorical");
  // Adding Gumbel noise and taking the argmax picks each index with its softmax probability. A
  // constant added to all logits does not change the argmax, so they need no normalising.
  if (!numSamples) return argmax(add(logits, gumbel(logits.shape(), Dtype::Float32, key)), ax);
  if (*numSamples < 1) throw TensorError("random.categorical: numSamples must be positive");
  Array l = expandDims(moveaxis(logits, ax, -1), -2);  // [..., 1, V]
  Shape s = l.shape();
  // The noise gets numSamples rows while the logits keep size 1 there and broadcast, so each
  // sample has independent noise. Logits [2,5] with 3 samples use noise of [2,3,5] and return
  // [2,3].
  s[s.size() - 2] = *numSamples;
  return argmax(add(l, gumbel(s, Dtype::Float32, key)), -1);
}

KeyScope::KeyScope(uint64_t s) {
  {
    // The inner block releases the lock before seed() takes the same non-recursive mutex; holding
    // it across the call would deadlock.
    std::lock_guard<std::mutex> lock(state().mutex);
    saved_ = Array::fromVector(std::vector<uint32_t>{state().key[0], state().key[1]}, {2});
  }
  seed(s);
}

KeyScope::KeyScope(const Array& k) {
  uint32_t k0, k1;
  // The key is unpacked before the state is touched, so one of the wrong size throws with the
  // default key unchanged.
  keyWords(detail::need(k, "random.KeyScope"), k0, k1);
  std::lock_guard<std::mutex> lock(state().mutex);
  saved_ = Array::fromVector(std::vector<uint32_t>{state().key[0], state().key[1]}, {2});
  state().key[0] = k0;
  state().key[1] = k1;
}

KeyScope::~KeyScope() {
  // Restoring the saved words discards every advance made inside the scope, so later keyless draws
  // continue as if it had not existed. Nested scopes must end in reverse order, and since the
  // state is process-wide, keyless draws on other threads are affected too.
  const std::vector<uint32_t> w = saved_.toVector<uint32_t>();
  std::lock_guard<std::mutex> lock(state().mutex);
  state().key[0] = w[0];
  state().key[1] = w[1];
}

}  // namespace tensor::random
