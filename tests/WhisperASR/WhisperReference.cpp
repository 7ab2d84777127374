/*
 * Computes the Whisper log-mel spectrogram, encoder and decoder with plain loops in double
 * precision, as a readable reference. The constructor widens the checkpoint's weights, and the
 * methods look them up by public tensor name. Data flows from logMel through encode to crossKeys
 * and crossValues, whose results for all layers are passed to decode along with the tokens.
 * Matrices are flat and row-major, with time as the row, except the mel spectrogram, which has one
 * row per bin. No state changes after construction, so the calls are independent of each other.
 */
#include "tests/WhisperASR/WhisperReference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Tensor/Ops.h"

namespace testwhisper {
namespace {

// The exact form with the error function, not the tanh approximation.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// Both branches give 15 at 1000 Hz, so the scale has no jump there. The top frequency used below,
// 8000 Hz, comes to about 45.25.
double hzToMel(double f) {  // Slaney: linear below 1 kHz, logarithmic above
  return f < 1000.0 ? 3.0 * f / 200.0 : 15.0 + 27.0 * std::log(f / 1000.0) / std::log(6.4);
}
// The inverse of hzToMel, switching branches at the same point, 15 mel or 1000 Hz.
double melToHz(double m) { return m < 15.0 ? 200.0 * m / 3.0 : 1000.0 * std::exp((m - 15.0) * std::log(6.4) / 27.0); }

}  // namespace

// Head count and feed-forward width are read from the decoder's entries and used for the encoder
// as well, so a checkpoint must give both halves the same values.
WhisperReference::WhisperReference(const TinyCheckpoint& c) {
  const auto config = nlohmann::json::parse(c.config);
  d = config["d_model"];
  heads = config["decoder_attention_heads"];
  ffn = config["decoder_ffn_dim"];
  mels = config["num_mel_bins"];
  vocab = config["vocab_size"];
  encoderLayers = config["encoder_layers"];
  decoderLayers = config["decoder_layers"];
  for (const auto& [name, a] : c.weights) {
    const auto v = tensor::astype(a, tensor::float32).toVector<float>();
    weights_[name] = Rows(v.begin(), v.end());
  }
}

const Rows& WhisperReference::w(const std::string& name) const {
  auto found = weights_.find(name);
  // An unknown name throws and names the tensor, so a misspelt lookup cannot pass as an empty
  // matrix.
  if (found == weights_.end()) throw std::out_of_range("no tensor " + name);
  return found->second;
}

Rows WhisperReference::slaneyFilters(int64_t bins) {
  // A 400-point transform of real input has 400 / 2 + 1 = 201 distinct frequencies, 40 Hz apart at
  // 16 kHz.
  const int64_t n = 201;
  Rows fb(static_cast<size_t>(bins * n), 0.0);
  const double top = hzToMel(8000.0);
  // Filter m rises from edge m to its peak at edge m + 1 and falls to edge m + 2, so `bins`
  // filters need two more edges. They are evenly spaced in mel, not in Hz.
  std::vector<double> edges(static_cast<size_t>(bins + 2));
  for (int64_t i = 0; i < bins + 2; ++i)
    edges[i] = melToHz(top * static_cast<double>(i) / static_cast<double>(bins + 1));
  for (int64_t m = 0; m < bins; ++m)
    for (int64_t k = 0; k < n; ++k) {
      const double f = 8000.0 * static_cast<double>(k) / 200.0;
      const double up = (f - edges[m]) / (edges[m + 1] - edges[m]),
                   down = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
      // The smaller slope gives the triangle and the clamp makes it zero outside. The factor 2 /
      // width gives each filter the same area. With 80 bins the first edges are 0, 37.24 and 74.48
      // Hz, so filter 0 at 40 Hz gets min(1.074, 0.926) * 2 / 74.48, about 0.0249.
      fb[m * n + k] = std::max(0.0, std::min(up, down)) * 2.0 / (edges[m + 2] - edges[m]);
    }
  return fb;
}

Rows WhisperReference::logMel(const std::vector<double>& x, int64_t bins) {
  // One frame per 160 samples, with a remainder giving no frame of its own: 48000 samples make 300
  // frames. At least 160 samples are needed, because the maximum below is taken over the frames.
  const int64_t n = static_cast<int64_t>(x.size()), frames = n / 160;
  const auto sample = [&](int64_t i) {  // reflected at both ends
    // The end samples are not repeated: index -3 reads sample 3, and index n reads sample n - 2.
    // Frames are centred on t * 160, so the first one reaches back to -200.
    if (i < 0) i = -i;
    if (i >= n) i = 2 * (n - 1) - i;
    return x[static_cast<size_t>(i)];
  };
  const Rows filters = slaneyFilters(bins);
  std::vector<double> cosines(400), sines(400), window(400);
  for (int64_t i = 0; i < 400; ++i) {
    cosines[i] = std::cos(2 * M_PI * static_cast<double>(i) / 400.0);
    sines[i] = std::sin(2 * M_PI * static_cast<double>(i) / 400.0);
    // The periodic Hann window, divided by 400 and not 399, which lets it reuse the cosine table.
    window[i] = 0.5 - 0.5 * cosines[i];
  }
  Rows mel(static_cast<size_t>(bins * frames));
  std::vector<double> frame(400), power(201);
  for (int64_t t = 0; t < frames; ++t) {
    // A frame of zeros has zero power anyway, so the flag only saves the 201 × 400 products, which
    // matters for long padded input.
    bool silent = true;
    for (int64_t i = 0; i < 400; ++i) {
      frame[i] = window[i] * sample(t * 160 + i - 200);
      silent = silent && frame[i] == 0.0;
    }
    for (int64_t k = 0; k < 201; ++k) {
      double re = 0, im = 0;
      if (!silent)
        for (int64_t i = 0; i < 400; ++i) {
          // The angle repeats every 400 steps, so the product is reduced to a table index: k = 3
          // and i = 200 give 600 % 400 = 200, the cosine of pi.
          re += frame[i] * cosines[(k * i) % 400];
          im -= frame[i] * sines[(k * i) % 400];
        }
      power[k] = re * re + im * im;
    }
    for (int64_t m = 0; m < bins; ++m) {
      double e = 0;
      for (int64_t k = 0; k < 201; ++k) e += filters[m * 201 + k] * power[k];
      // The floor keeps the logarithm finite: zero energy becomes -10.
      mel[m * frames + t] = std::log10(std::max(e, 1e-10));
    }
  }
  // The peak is taken over the whole input, so each value depends on all the frames. Values more
  // than 8 below it are raised to that limit and then shifted and scaled: with a peak of 0,
  // silence at -10 becomes -8 and then -1, and the peak becomes 1.
  const double top = *std::max_element(mel.begin(), mel.end());
  for (auto& v : mel) v = (std::max(v, top - 8.0) + 4.0) / 4.0;
  return mel;
}

// Maps n rows of `in` values to n rows of `out`. Weights are stored [out, in]; without `bias` the
// bias tensor is not looked up, as key projections have none.
Rows WhisperReference::linear(const Rows& x, int64_t n, const std::string& p, int64_t in, int64_t out,
                              bool bias) const {
  const Rows& W = w(p + ".weight");
  Rows y(static_cast<size_t>(n * out));
  for (int64_t t = 0; t < n; ++t)
    for (int64_t o = 0; o < out; ++o) {
      double s = bias ? w(p + ".bias")[o] : 0.0;
      for (int64_t i = 0; i < in; ++i) s += W[o * in + i] * x[t * in + i];
      y[t * out + o] = s;
    }
  return y;
}

Rows WhisperReference::norm(const Rows& x, int64_t n, const std::string& p) const {
  const Rows &g = w(p + ".weight"), &b = w(p + ".bias");
  Rows y(x.size());
  for (int64_t t = 0; t < n; ++t) {
    double mean = 0, var = 0;
    for (int64_t i = 0; i < d; ++i) mean += x[t * d + i] / static_cast<double>(d);
    // The variance divides by d, not d - 1, and the 1e-5 is added inside the root, which also
    // keeps a row of equal values from dividing by zero.
    for (int64_t i = 0; i < d; ++i) var += (x[t * d + i] - mean) * (x[t * d + i] - mean) / static_cast<double>(d);
    for (int64_t i = 0; i < d; ++i) y[t * d + i] = (x[t * d + i] - mean) / std::sqrt(var + 1e-5) * g[i] + b[i];
  }
  return y;
}

// Takes queries, keys and values that are already projected, and returns the joined heads before
// the output projection. Head h uses columns h * dh up to (h + 1) * dh of each row.
Rows WhisperReference::attention(const Rows& q, int64_t nq, const Rows& k, const Rows& v, int64_t nk,
                                 bool causal) const {
  const int64_t dh = d / heads;
  Rows out(static_cast<size_t>(nq * d), 0.0);
  std::vector<double> score(static_cast<size_t>(nk));
  for (int64_t h = 0; h < heads; ++h)
    for (int64_t i = 0; i < nq; ++i) {
      // In the causal case query i sees only keys 0 to i, so there must be at least as many keys
      // as queries.
      const int64_t last = causal ? i + 1 : nk;
      double top = -1e300;
      for (int64_t j = 0; j < last; ++j) {
        double s = 0;
        for (int64_t c = 0; c < dh; ++c) s += q[i * d + h * dh + c] * k[j * d + h * dh + c];
        score[j] = s / std::sqrt(static_cast<double>(dh));
        top = std::max(top, score[j]);
      }
      double sum = 0;
      // Subtracting the largest score makes its exponential 1, so large scores cannot overflow:
      // 1000 and 999 become 1 and about 0.368. The division by the sum below cancels the shift.
      for (int64_t j = 0; j < last; ++j) sum += score[j] = std::exp(score[j] - top);
      for (int64_t j = 0; j < last; ++j)
        for (int64_t c = 0; c < dh; ++c) out[i * d + h * dh + c] += score[j] / sum * v[j * d + h * dh + c];
    }
  return out;
}

Rows WhisperReference::encode(const Rows& mel, int64_t frames) const {
  // Convolutions over time with padding 1: [out, in, 3] weights.
  const auto conv = [&](const Rows& x, int64_t in, int64_t t, const std::string& p, int64_t stride) {
    const Rows &W = w(p + ".weight"), &b = w(p + ".bias");
    // With kernel 3 and padding 1 the length is (t - 1) / stride + 1: 3000 frames stay 3000 at
    // stride 1 and become 1500 at stride 2.
    const int64_t out = (t - 1) / stride + 1;
    Rows y(static_cast<size_t>(out * d));
    for (int64_t o = 0; o < out; ++o)
      for (int64_t c = 0; c < d; ++c) {
        double s = b[c];
        for (int64_t k = 0; k < 3; ++k) {
          const int64_t src = o * stride + k - 1;
          // Taps outside the input are skipped, which equals padding with zeros.
          if (src < 0 || src >= t) continue;
          for (int64_t i = 0; i < in; ++i) s += W[(c * in + i) * 3 + k] * x[src * in + i];
        }
        y[o * d + c] = gelu(s);
      }
    return y;
  };
  Rows x(static_cast<size_t>(frames * mels));  // frames × bins
  for (int64_t m = 0; m < mels; ++m)
    for (int64_t t = 0; t < frames; ++t) x[t * mels + m] = mel[m * frames + t];
  x = conv(x, mels, frames, "model.encoder.conv1", 1);
  x = conv(x, d, frames, "model.encoder.conv2", 2);
  // Must match the length the stride-2 convolution returns. It may not exceed the 1500 stored
  // positions, so at most 3000 mel frames fit.
  const int64_t n = (frames - 1) / 2 + 1;
  const Rows& positions = w("model.encoder.embed_positions.weight");
  for (int64_t i = 0; i < n * d; ++i) x[i] += positions[i];
  for (int64_t l = 0; l < encoderLayers; ++l) {
    const std::string p = "model.encoder.layers." + std::to_string(l);
    // Each sub-layer reads a normalised copy, while its output is added to the unnormalised x.
    // Normalising x itself would change the residual path.
    Rows h = norm(x, n, p + ".self_attn_layer_norm");
    const Rows a =
        attention(linear(h, n, p + ".self_attn.q_proj", d, d), n, linear(h, n, p + ".self_attn.k_proj", d, d, false),
                  linear(h, n, p + ".self_attn.v_proj", d, d), n, false);
    const Rows o = linear(a, n, p + ".self_attn.out_proj", d, d);
    for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    h = norm(x, n, p + ".final_layer_norm");
    Rows f = linear(h, n, p + ".fc1", d, ffn);
    for (auto& v : f) v = gelu(v);
    f = linear(f, n, p + ".fc2", ffn, d);
    for (size_t i = 0; i < x.size(); ++i) x[i] += f[i];
  }
  return norm(x, n, "model.encoder.layer_norm");
}

// Depends only on the encoder output, so it can be computed once and used for any number of decode
// calls.
Rows WhisperReference::crossKeys(int64_t l, const Rows& encoded) const {
  const int64_t n = static_cast<int64_t>(encoded.size()) / d;
  return linear(encoded, n, "model.decoder.layers." + std::to_string(l) + ".encoder_attn.k_proj", d, d, false);
}

Rows WhisperReference::crossValues(int64_t l, const Rows& encoded) const {
  const int64_t n = static_cast<int64_t>(encoded.size()) / d;
  return linear(encoded, n, "model.decoder.layers." + std::to_string(l) + ".encoder_attn.v_proj", d, d);
}

// Runs the whole token sequence in one pass, without a cache. `cross` holds the keys of layer l at
// 2 * l and its values at 2 * l + 1, and `frames` counts encoder positions, half the mel frames.
// Since self-attention is causal, row t of the logits depends only on tokens 0 to t.
WhisperReference::Pass WhisperReference::decode(const std::vector<int64_t>& tokens, const std::vector<Rows>& cross,
                                                int64_t frames) const {
  const int64_t n = static_cast<int64_t>(tokens.size());
  const Rows &embed = w("model.decoder.embed_tokens.weight"), &positions = w("model.decoder.embed_positions.weight");
  Rows x(static_cast<size_t>(n * d));
  // Positions count from 0, so the tokens must begin at the start of the sequence and may not
  // exceed the stored position rows. Token ids index the embedding directly and must lie below
  // vocab.
  for (int64_t t = 0; t < n; ++t)
    for (int64_t i = 0; i < d; ++i) x[t * d + i] = embed[tokens[t] * d + i] + positions[t * d + i];
  Pass pass;
  for (int64_t l = 0; l < decoderLayers; ++l) {
    const std::string p = "model.decoder.layers." + std::to_string(l);
    Rows h = norm(x, n, p + ".self_attn_layer_norm");
    // Kept for each layer as n rows of width d, before the split into heads, and returned along
    // with the logits.
    pass.keys.push_back(linear(h, n, p + ".self_attn.k_proj", d, d, false));
    pass.values.push_back(linear(h, n, p + ".self_attn.v_proj", d, d));
    Rows o =
        linear(attention(linear(h, n, p + ".self_attn.q_proj", d, d), n, pass.keys.back(), pass.values.back(), n, true),
               n, p + ".self_attn.out_proj", d, d);
    for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    h = norm(x, n, p + ".encoder_attn_layer_norm");
    o = linear(
        attention(linear(h, n, p + ".encoder_attn.q_proj", d, d), n, cross[2 * l], cross[2 * l + 1], frames, false), n,
        p + ".encoder_attn.out_proj", d, d);
    for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    h = norm(x, n, p + ".final_layer_norm");
    Rows f = linear(h, n, p + ".fc1", d, ffn);
    for (auto& v : f) v = gelu(v);
    f = linear(f, n, p + ".fc2", ffn, d);
    for (size_t i = 0; i < x.size(); ++i) x[i] += f[i];
  }
  x = norm(x, n, "model.decoder.layer_norm");
  pass.logits.resize(static_cast<size_t>(n * vocab));
  // The logits are dot products with the token embeddings, as the model ties its output projection
  // to them. They are returned raw for each position, with no softmax and no token suppressed.
  for (int64_t t = 0; t < n; ++t)
    for (int64_t v = 0; v < vocab; ++v) {
      double s = 0;
      for (int64_t i = 0; i < d; ++i) s += x[t * d + i] * embed[v * d + i];
      pass.logits[t * vocab + v] = s;
    }
  return pass;
}

}  // namespace testwhisper
