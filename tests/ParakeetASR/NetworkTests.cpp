// The three converted networks of a tiny model against direct computations in double precision
// from the public checkpoint's own tensors and layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/CoreML/MLModel.h"
#include "ParakeetASR/Networks/ParakeetNetworks.h"
#include "tests/ParakeetASR/TinyParakeet.h"
#include "tests/Support/ThrownError.h"

namespace fs = std::filesystem;
using audio::ml::MLComputePrecision;
using audio::ml::MLDictionaryFeatureProvider;
using audio::ml::MLModel;
using audio::ml::MLMultiArray;
using audio::ml::MLMultiArrayDataType;
using Vec = std::vector<double>;

namespace {

const testparakeet::TinySizes kSizes;

class ParakeetNetworks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = fs::temp_directory_path() / ("parakeet-networks-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id would mix with the new files, so it is
    // removed before writing.
    fs::remove_all(folder_);
    testparakeet::writeConvertedModel(folder_, kSizes);
    // The reference values are computed from these tensors, so they must equal the ones written to
    // the converted folder for the same sizes. The suite owns the pointer and deletes it in
    // TearDownTestSuite.
    checkpoint_ = new testparakeet::PublicCheckpoint(testparakeet::publicCheckpoint(kSizes));
    // Must run before the first load(), which needs the network kinds to be registered.
    parakeet::registerParakeetNetworks();
  }
  static void TearDownTestSuite() {
    fs::remove_all(folder_);
    delete checkpoint_;
  }
  static std::shared_ptr<MLModel> load(const char* name, MLComputePrecision precision) {
    audio::ml::MLModelConfiguration c;
    c.precision = precision;
    return MLModel::load(folder_ / name, c);
  }
  // Returns a fresh copy widened from float32 to double, so the reference computations add almost
  // no rounding of their own.
  static Vec w(const std::string& name) {
    const auto v = checkpoint_->tensor(name).toVector<float>();
    return Vec(v.begin(), v.end());
  }
  static inline fs::path folder_;
  static inline testparakeet::PublicCheckpoint* checkpoint_ = nullptr;
};

// ---- plain computations, row-major, time first

Vec linear(const Vec& x, int64_t rows, const Vec& weight, const Vec* bias, int64_t in, int64_t out) {
  // The weight is laid out [out, in], so output o reads the row that starts at o * in. A null bias
  // means no bias term.
  Vec y(static_cast<size_t>(rows * out));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t o = 0; o < out; ++o) {
      double s = bias ? (*bias)[o] : 0.0;
      for (int64_t i = 0; i < in; ++i) s += x[r * in + i] * weight[o * in + i];
      y[r * out + o] = s;
    }
  return y;
}

// Normalises each row on its own with the population variance (divided by d) and the 1e-5 under
// the root, then applies the gain g and offset b per feature.
Vec layerNorm(const Vec& x, int64_t rows, int64_t d, const Vec& g, const Vec& b) {
  Vec y(x.size());
  for (int64_t r = 0; r < rows; ++r) {
    double mean = 0, var = 0;
    for (int64_t i = 0; i < d; ++i) mean += x[r * d + i];
    mean /= static_cast<double>(d);
    for (int64_t i = 0; i < d; ++i) var += (x[r * d + i] - mean) * (x[r * d + i] - mean);
    var /= static_cast<double>(d);
    for (int64_t i = 0; i < d; ++i) y[r * d + i] = (x[r * d + i] - mean) / std::sqrt(var + 1e-5) * g[i] + b[i];
  }
  return y;
}

double silu(double v) { return v / (1 + std::exp(-v)); }
double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }

// NCHW convolution, kernel 3, stride 2, padding 1: in [cin, h, w], weight [cout, cin/groups, 3, 3].
Vec conv3x3(const Vec& x, int64_t cin, int64_t h, int64_t wd, const Vec& weight, const Vec& bias, int64_t cout,
            int64_t groups, int64_t& oh, int64_t& ow) {
  // The output sizes go back through references. Callers pass the same variables as input size and
  // output size, which works because h and wd are taken by value. A height of 100 gives 99 / 2 + 1
  // = 50.
  oh = (h - 1) / 2 + 1;
  ow = (wd - 1) / 2 + 1;
  const int64_t per = cin / groups, outPer = cout / groups;
  Vec y(static_cast<size_t>(cout * oh * ow));
  for (int64_t o = 0; o < cout; ++o)
    for (int64_t i = 0; i < oh; ++i)
      for (int64_t j = 0; j < ow; ++j) {
        double s = bias[o];
        // Output channel o reads only the input channels of its group g. With groups equal to the
        // channel count, per is 1 and each channel is filtered alone.
        const int64_t g = o / outPer;
        for (int64_t c = 0; c < per; ++c)
          for (int64_t a = 0; a < 3; ++a)
            for (int64_t b = 0; b < 3; ++b) {
              // Padding is done by skipping: for i = 0, a = 0 the source row is -1 and adds
              // nothing, the same as a border of zeros.
              const int64_t y0 = 2 * i - 1 + a, x0 = 2 * j - 1 + b;
              if (y0 < 0 || y0 >= h || x0 < 0 || x0 >= wd) continue;
              s += x[((g * per + c) * h + y0) * wd + x0] * weight[((o * per + c) * 3 + a) * 3 + b];
            }
        y[(o * oh + i) * ow + j] = s;
      }
  return y;
}

}  // namespace

TEST_F(ParakeetNetworks, EncoderMatchesADirectComputationAndMasksPaddedFrames) {
  const int64_t F = kSizes.melBins, T = 100, valid = 83, d = kSizes.dModel, H = kSizes.heads, dk = d / H;
  std::mt19937 gen(3);
  std::normal_distribution<float> dist(0, 1);
  auto mel = MLMultiArray::make({1, F, T}, MLMultiArrayDataType::float16);
  Vec melRef(static_cast<size_t>(F * T));
  for (int64_t i = 0; i < F * T; ++i) {
    // The mel array is [bins, frames], so i % T is the frame. Frames 83 to 99 are zero padding.
    const auto h = static_cast<tensor::float16_t>(i % T < valid ? dist(gen) : 0.0f);
    mel->data<tensor::float16_t>()[i] = h;
    // The reference takes the value after its rounding to float16, so both sides start from
    // identical input.
    melRef[i] = static_cast<double>(h);
  }
  auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  length->data<int32_t>()[0] = valid;

  // Subsampling over (time, frequency) with one input channel.
  const int64_t C = kSizes.subsamplingChannels;
  Vec x(static_cast<size_t>(T * F));
  // The convolutions run over (time, frequency), so the [bins, frames] input is transposed first.
  for (int64_t t = 0; t < T; ++t)
    for (int64_t f = 0; f < F; ++f) x[t * F + f] = melRef[f * T + t];
  int64_t h = T, wd = F;
  x = conv3x3(x, 1, h, wd, w("encoder.pre_encode.conv.0.weight"), w("encoder.pre_encode.conv.0.bias"), C, 1, h, wd);
  for (double& v : x) v = std::max(v, 0.0);
  // Modules 2 and 5 are depthwise convolutions, each followed by a pointwise one at the next
  // index. ReLU comes only after the pointwise step. With the first convolution, time shrinks 100,
  // 50, 25, 13.
  for (int i : {2, 5}) {
    const std::string dw = "encoder.pre_encode.conv." + std::to_string(i),
                      pw = "encoder.pre_encode.conv." + std::to_string(i + 1);
    x = conv3x3(x, C, h, wd, w(dw + ".weight"), w(dw + ".bias"), C, C, h, wd);
    Vec y(x.size());
    const Vec pwW = w(pw + ".weight"), pwB = w(pw + ".bias");
    // A convolution with kernel 1 is a matrix product over the channels at each position p, so the
    // [C, C] weight is applied directly.
    for (int64_t o = 0; o < C; ++o)
      for (int64_t p = 0; p < h * wd; ++p) {
        double s = pwB[o];
        for (int64_t c = 0; c < C; ++c) s += pwW[o * C + c] * x[c * h * wd + p];
        y[o * h * wd + p] = std::max(s, 0.0);
      }
    x = y;
  }
  const int64_t Tp = h, Fp = wd;
  Vec flat(static_cast<size_t>(Tp * C * Fp));
  // Each time step becomes one row with channels outermost and frequency innermost. The output
  // projection's weight columns follow this order, so swapping the two loops' roles would pair
  // them wrongly.
  for (int64_t t = 0; t < Tp; ++t)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t f = 0; f < Fp; ++f) flat[(t * C + c) * Fp + f] = x[(c * Tp + t) * Fp + f];
  const Vec outB = w("encoder.pre_encode.out.bias");
  Vec r = linear(flat, Tp, w("encoder.pre_encode.out.weight"), &outB, C * Fp, d);
  // The projected frames are scaled by sqrt(d) before the first layer. The position embeddings are
  // not scaled.
  for (double& v : r) v *= std::sqrt(static_cast<double>(d));
  // The valid length goes through the same three halvings as the frames: 83, 42, 21, 11. Of the 13
  // output frames, 11 and 12 are therefore padding.
  const int64_t validOut = ((valid - 1) / 2 + 1 - 1) / 2 + 1;
  const int64_t validEnc = (validOut - 1) / 2 + 1;

  // Sinusoidal embeddings of the offsets Tp−1 … −(Tp−1).
  Vec pe(static_cast<size_t>((2 * Tp - 1) * d));
  for (int64_t i = 0; i < 2 * Tp - 1; ++i)
    for (int64_t j = 0; j < d; j += 2) {
      // Sine and cosine of one rate fill columns j and j + 1, so d must be even or the last write
      // would spill into the next row.
      const double rate = std::exp(-static_cast<double>(j) * std::log(10000.0) / static_cast<double>(d));
      pe[i * d + j] = std::sin(static_cast<double>(Tp - 1 - i) * rate);
      pe[i * d + j + 1] = std::cos(static_cast<double>(Tp - 1 - i) * rate);
    }

  for (int64_t l = 0; l < kSizes.layers; ++l) {
    const std::string p = "encoder.layers." + std::to_string(l) + ".";
    const auto norm = [&](const std::string& n, const Vec& in) {
      return layerNorm(in, Tp, d, w(p + n + ".weight"), w(p + n + ".bias"));
    };
    const auto lin = [&](const std::string& n, const Vec& in, int64_t inDim, int64_t outDim, bool bias = true) {
      const Vec b = bias ? w(p + n + ".bias") : Vec();
      return linear(in, Tp, w(p + n + ".weight"), bias ? &b : nullptr, inDim, outDim);
    };
    const auto ff = [&](const std::string& n, const Vec& in) {
      const int64_t inner = d * kSizes.ffExpansion;
      Vec hdn = lin(n + ".linear1", in, d, inner);
      for (double& v : hdn) v = silu(v);
      return lin(n + ".linear2", hdn, inner, d);
    };
    Vec y = ff("feed_forward1", norm("norm_feed_forward1", r));
    // Both feed-forward blocks add only half of their output to the residual. The attention and
    // convolution blocks add theirs in full.
    for (size_t i = 0; i < r.size(); ++i) r[i] += 0.5 * y[i];

    const Vec a = norm("norm_self_att", r);
    const Vec q = lin("self_attn.linear_q", a, d, d), k = lin("self_attn.linear_k", a, d, d),
              v = lin("self_attn.linear_v", a, d, d);
    // The embeddings are projected once per layer, without a bias, into the same head layout as
    // the queries and keys.
    const Vec pos = linear(pe, 2 * Tp - 1, w(p + "self_attn.linear_pos.weight"), nullptr, d, d);
    const Vec u = w(p + "self_attn.pos_bias_u"), bv = w(p + "self_attn.pos_bias_v");
    Vec att(static_cast<size_t>(Tp * d), 0.0);
    for (int64_t hd = 0; hd < H; ++hd)
      for (int64_t i = 0; i < Tp; ++i) {
        Vec scores(static_cast<size_t>(Tp));
        // m becomes the largest score and is subtracted before the exponential, so the largest
        // term is exp(0) = 1 and the sum can neither overflow nor reach zero.
        double m = -1e300;
        for (int64_t j = 0; j < Tp; ++j) {
          double ac = 0, bd = 0;
          for (int64_t e = 0; e < dk; ++e) {
            const int64_t c = hd * dk + e;
            ac += (q[i * d + c] + u[c]) * k[j * d + c];
            // The row Tp - 1 - i + j holds offset i - j. With Tp = 13, i = 3 and j = 1 that is row
            // 10, whose offset is 12 - 10 = 2.
            bd += (q[i * d + c] + bv[c]) * pos[(Tp - 1 - i + j) * d + c];
          }
          // A padded key gets -1e300, and the exponential turns it into exactly 0, so no valid
          // frame draws on padding. The root of the head width dk scales the sum of the content
          // and position terms.
          scores[j] = j < validEnc ? (ac + bd) / std::sqrt(static_cast<double>(dk)) : -1e300;
          m = std::max(m, scores[j]);
        }
        double sum = 0;
        // Replaces each score by its exponential while summing, so the division by sum below
        // completes the softmax.
        for (auto& s : scores) sum += (s = std::exp(s - m));
        for (int64_t j = 0; j < Tp; ++j)
          for (int64_t e = 0; e < dk; ++e) att[i * d + hd * dk + e] += scores[j] / sum * v[j * d + hd * dk + e];
      }
    y = lin("self_attn.linear_out", att, d, d);
    for (size_t i = 0; i < r.size(); ++i) r[i] += y[i];

    const Vec cn = norm("norm_conv", r);
    const Vec pw1W = w(p + "conv.pointwise_conv1.weight"), pw1B = w(p + "conv.pointwise_conv1.bias");
    // The pointwise convolution acts as a linear map to 2 * d features: the first d are values,
    // the last d are gates that go through the sigmoid.
    const Vec g2 = linear(cn, Tp, pw1W, &pw1B, d, 2 * d);
    // Padded frames are set to zero before the depthwise convolution. Its kernel reaches across
    // frames and would otherwise carry padding into the last valid ones.
    Vec glu(static_cast<size_t>(Tp * d));
    for (int64_t t = 0; t < Tp; ++t)
      for (int64_t c = 0; c < d; ++c)
        glu[t * d + c] = t < validEnc ? g2[t * 2 * d + c] * sigmoid(g2[t * 2 * d + d + c]) : 0.0;
    const int64_t K = kSizes.convKernel;
    const Vec dwW = w(p + "conv.depthwise_conv.weight"), dwB = w(p + "conv.depthwise_conv.bias");
    const Vec bnW = w(p + "conv.batch_norm.weight"), bnB = w(p + "conv.batch_norm.bias"),
              bnM = w(p + "conv.batch_norm.running_mean"), bnV = w(p + "conv.batch_norm.running_var");
    Vec dw(static_cast<size_t>(Tp * d));
    for (int64_t t = 0; t < Tp; ++t)
      for (int64_t c = 0; c < d; ++c) {
        double s = dwB[c];
        for (int64_t kk = 0; kk < K; ++kk) {
          // Centres an odd kernel on t: with K = 9 the taps read t - 4 to t + 4. Taps outside the
          // sequence count as zero.
          const int64_t src = t + kk - (K - 1) / 2;
          if (src >= 0 && src < Tp) s += glu[src * d + c] * dwW[c * K + kk];
        }
        // Batch normalisation in inference form: it uses the stored running mean and variance, so
        // the result does not depend on the other frames.
        s = (s - bnM[c]) / std::sqrt(bnV[c] + 1e-5) * bnW[c] + bnB[c];
        dw[t * d + c] = silu(s);
      }
    const Vec pw2W = w(p + "conv.pointwise_conv2.weight"), pw2B = w(p + "conv.pointwise_conv2.bias");
    y = linear(dw, Tp, pw2W, &pw2B, d, d);
    for (size_t i = 0; i < r.size(); ++i) r[i] += y[i];

    y = ff("feed_forward2", norm("norm_feed_forward2", r));
    for (size_t i = 0; i < r.size(); ++i) r[i] += 0.5 * y[i];
    // The closing normalisation replaces the residual stream instead of adding to it, and its
    // result is what the next layer receives.
    r = norm("norm_out", r);
  }

  MLDictionaryFeatureProvider input(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"mel", mel}, {"length", length}});
  // The same input runs at both precisions. The float32 run is checked against the reference, and
  // the bfloat16 run against the float32 one, which separates conversion errors from rounding.
  auto f32 = load("encoder.mlmodelc", MLComputePrecision::float32)->prediction(input);
  auto bf16 = load("encoder.mlmodelc", MLComputePrecision::bfloat16)->prediction(input);
  ASSERT_EQ(f32->multiArray("encoded")->shape(), (std::vector<int64_t>{1, Tp, d}));
  EXPECT_EQ(f32->multiArray("encoded_length")->intAt(0), validEnc);
  double worst = 0, worstMixed = 0, rms = 0;
  // Only the first 11 frames are compared. The values in the padded output frames are left
  // unchecked.
  for (int64_t i = 0; i < validEnc * d; ++i) {
    worst = std::max(worst, std::abs(f32->multiArray("encoded")->floatAt(i) - r[i]));
    worstMixed = std::max(worstMixed, static_cast<double>(std::abs(bf16->multiArray("encoded")->floatAt(i) -
                                                                   f32->multiArray("encoded")->floatAt(i))));
    rms += r[i] * r[i];
  }
  rms = std::sqrt(rms / static_cast<double>(validEnc * d));
  EXPECT_LT(worst, 5e-3 * std::max(1.0, rms));  // float16 output rounding
  // Products with bf16 operands stay within 5 % of the output's scale of the all-f32 run.
  EXPECT_LT(worstMixed, 0.05 * rms);
  EXPECT_GT(worstMixed, 0.0);  // the mixed run does round its operands
  std::printf("encoder vs direct: %.2e, bf16 vs f32: %.2e (output rms %.2f)\n", worst, worstMixed, rms);
}

TEST_F(ParakeetNetworks, PredictionNetworkIsAnLstmStackOverTheEmbedding) {
  const int64_t Hd = kSizes.predHidden, L = kSizes.predLayers;
  std::mt19937 gen(5);
  std::normal_distribution<float> dist(0, 0.5f);
  auto token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
  // Id 11 must lie inside the vocabulary of the tiny model, since row 11 of the embedding is read
  // below.
  token->data<int32_t>()[0] = 11;
  auto h = MLMultiArray::make({L, 1, Hd}, MLMultiArrayDataType::float16);
  auto c = MLMultiArray::make({L, 1, Hd}, MLMultiArrayDataType::float16);
  for (int64_t i = 0; i < L * Hd; ++i) {
    h->data<tensor::float16_t>()[i] = static_cast<tensor::float16_t>(dist(gen));
    c->data<tensor::float16_t>()[i] = static_cast<tensor::float16_t>(dist(gen));
  }
  const Vec embed = w("decoder.prediction.embed.weight");
  // Row 11 of the [ids, Hd] embedding table, which is the input of the first LSTM layer.
  Vec x(embed.begin() + 11 * Hd, embed.begin() + 12 * Hd);
  Vec hRef, cRef;
  for (int64_t l = 0; l < L; ++l) {
    const std::string s = "_l" + std::to_string(l);
    const Vec wi = w("decoder.prediction.dec_rnn.lstm.weight_ih" + s),
              wh = w("decoder.prediction.dec_rnn.lstm.weight_hh" + s);
    const Vec bi = w("decoder.prediction.dec_rnn.lstm.bias_ih" + s),
              bh = w("decoder.prediction.dec_rnn.lstm.bias_hh" + s);
    Vec gates(static_cast<size_t>(4 * Hd));
    // The 4 * Hd rows hold the input, forget, candidate and output parts in that order. The input
    // and recurrent weights each have their own bias, and both are added.
    for (int64_t g = 0; g < 4 * Hd; ++g) {
      double v = bi[g] + bh[g];
      for (int64_t i = 0; i < Hd; ++i)
        v += wi[g * Hd + i] * x[i] + wh[g * Hd + i] * static_cast<double>(h->floatAt(l * Hd + i));
      gates[g] = v;
    }
    Vec out(static_cast<size_t>(Hd));
    for (int64_t i = 0; i < Hd; ++i) {
      // New cell = forget gate times old cell plus input gate times candidate. The old cell is
      // read from this layer's slice of c, starting at l * Hd.
      const double cNew =
          sigmoid(gates[Hd + i]) * c->floatAt(l * Hd + i) + sigmoid(gates[i]) * std::tanh(gates[2 * Hd + i]);
      out[i] = sigmoid(gates[3 * Hd + i]) * std::tanh(cNew);
      cRef.push_back(cNew);
    }
    hRef.insert(hRef.end(), out.begin(), out.end());
    // A layer's output feeds the layer above, while the recurrent input still comes from that
    // layer's own slice of h. After the loop x is the expected decoder_output.
    x = out;
  }
  MLDictionaryFeatureProvider input(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"token", token}, {"h", h}, {"c", c}});
  auto out = load("decoder.mlmodelc", MLComputePrecision::bfloat16)->prediction(input);
  for (int64_t i = 0; i < L * Hd; ++i) {
    EXPECT_NEAR(out->multiArray("h_out")->floatAt(i), hRef[i], 2e-3);
    EXPECT_NEAR(out->multiArray("c_out")->floatAt(i), cRef[i], 4e-3);
  }
  for (int64_t i = 0; i < Hd; ++i) EXPECT_NEAR(out->multiArray("decoder_output")->floatAt(i), x[i], 2e-3);

  // The blank has id vocab, so vocab + 1 is the first id without an embedding row. The provider
  // was given this same shared array, so the next prediction reads the new id without input being
  // rebuilt.
  token->data<int32_t>()[0] = static_cast<int32_t>(kSizes.vocab + 1);  // past the blank
  EXPECT_EQ(testsupport::thrownKind<audio::AudioModelError>(
                [&] { load("decoder.mlmodelc", MLComputePrecision::bfloat16)->prediction(input); }),
            audio::AudioModelError::Case::predictionFailed);
}

TEST_F(ParakeetNetworks, JointNetworkSplitsTokenAndDurationLogits) {
  // V counts the blank, so it is one more than the vocabulary.
  const int64_t d = kSizes.dModel, Hd = kSizes.predHidden, J = kSizes.jointHidden, V = kSizes.vocab + 1;
  std::mt19937 gen(9);
  std::normal_distribution<float> dist(0, 1);
  auto enc = MLMultiArray::make({1, 1, d}, MLMultiArrayDataType::float16);
  auto pred = MLMultiArray::make({1, 1, Hd}, MLMultiArrayDataType::float16);
  Vec e(static_cast<size_t>(d)), p(static_cast<size_t>(Hd));
  // The chained assignment yields the stored float16 value, so e holds the rounded input and not
  // the original draw.
  for (int64_t i = 0; i < d; ++i)
    e[i] = static_cast<double>(enc->data<tensor::float16_t>()[i] = static_cast<tensor::float16_t>(dist(gen)));
  for (int64_t i = 0; i < Hd; ++i)
    p[i] = static_cast<double>(pred->data<tensor::float16_t>()[i] = static_cast<tensor::float16_t>(dist(gen)));
  const Vec eb = w("joint.enc.bias"), pb = w("joint.pred.bias"), ob = w("joint.joint_net.2.bias");
  const Vec f = linear(e, 1, w("joint.enc.weight"), &eb, d, J), g = linear(p, 1, w("joint.pred.weight"), &pb, Hd, J);
  Vec z(static_cast<size_t>(J));
  // The two projections are added first and the ReLU applied to the sum. Applying it to each one
  // separately would give other values.
  for (int64_t i = 0; i < J; ++i) z[i] = std::max(f[i] + g[i], 0.0);
  // One output layer produces V + 5 logits. The network must return the first V as token logits
  // and the last five as duration logits.
  const Vec ref = linear(z, 1, w("joint.joint_net.2.weight"), &ob, J, V + 5);

  MLDictionaryFeatureProvider input(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"encoder_output", enc}, {"decoder_output", pred}});
  auto out = load("joint.mlmodelc", MLComputePrecision::float32)->prediction(input);
  ASSERT_EQ(out->multiArray("token_logits")->count(), V);
  ASSERT_EQ(out->multiArray("duration_logits")->count(), 5);
  // The tolerance grows with the logit, because half-precision rounding is relative to size: a
  // logit of 10 may differ by 0.03, one below 1 by 0.003.
  for (int64_t i = 0; i < V; ++i)
    EXPECT_NEAR(out->multiArray("token_logits")->floatAt(i), ref[i], 3e-3 * std::max(1.0, std::abs(ref[i])));
  // Duration i is compared with entry V + i, so a split that is off by one position would show up
  // here.
  for (int64_t i = 0; i < 5; ++i)
    EXPECT_NEAR(out->multiArray("duration_logits")->floatAt(i), ref[V + i], 3e-3 * std::max(1.0, std::abs(ref[V + i])));
}
