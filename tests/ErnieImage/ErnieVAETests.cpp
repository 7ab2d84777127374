// The strip-decoding VAE against a whole-map decode written with plain operations.
#include <cmath>

#include "ErnieImage/ErnieError.h"
#include "ErnieImage/ErnieVAE.h"
#include "tests/ErnieImage/ErnieTestSupport.h"

namespace ernie {
namespace {

using tensor::Array;
namespace t = tensor;

// The sizes keep the decode small while satisfying the normalization, which splits channels into
// 32 groups, so midWidth must stay a multiple of 32. Eight latent channels make 32 packed ones,
// since packing folds each 2x2 pixel square into channels.
ErnieDims::Vae tinyVae() {
  ErnieDims::Vae d;
  d.latentChannels = 8;
  d.midWidth = 64;
  d.statsChunkRows = 4;  // several statistics chunks even on tiny maps
  d.attentionChunk = 5;  // several query chunks
  return d;
}
// Output width of each up block. Every entry must be a multiple of 32 for the group norm. The one
// change of width is from 64 to 32 on entering block 1, so only the first resnet of that block
// gets a shortcut, and the shortcut test relies on it.
const std::vector<int64_t> widths = {64, 32, 32, 32};

// Builds a full set of decoder tensors under the names the loader looks up. The seed advances with
// every tensor, so inserting one shifts the values of all that come after it.
std::map<std::string, Array> vaeWeights(const ErnieDims::Vae& d) {
  std::map<std::string, Array> w;
  uint64_t seed = 300;
  auto rnd = [&](const t::Shape& s, double scale) { return testing::randomArray(s, seed++, scale, t::bfloat16); };
  auto conv = [&](const std::string& k, int64_t in, int64_t out, int64_t ks) {
    // Kernels are stored as (out, height, width, in). The scale shrinks with the number of inputs
    // summed, so activations neither blow up nor fade through the layers: 64 inputs and a 3x3
    // kernel give 1 / sqrt(576), about 0.042.
    w[k + ".weight"] = rnd({out, ks, ks, in}, 1.0 / std::sqrt(double(in * ks * ks)));
    w[k + ".bias"] = rnd({out}, 0.1);
  };
  auto norm = [&](const std::string& k, int64_t n) {
    // Norm scales lie near 1 instead of 0, otherwise each normalization would almost wipe out its
    // signal.
    w[k + ".weight"] = t::astype(t::add(testing::randomArray({n}, seed++, 0.1), 1.0f), t::bfloat16);
    w[k + ".bias"] = rnd({n}, 0.1);
  };
  auto resnet = [&](const std::string& p, int64_t in, int64_t out) {
    // The shortcut exists only where the widths differ. Direct::resnet decides by the presence of
    // this key, so the two must agree.
    if (in != out) conv(p + ".conv_shortcut", in, out, 1);
    norm(p + ".norm1", in);
    conv(p + ".conv1", in, out, 3);
    norm(p + ".norm2", out);
    conv(p + ".conv2", out, out, 3);
  };
  w["bn.running_mean"] = testing::randomArray({4 * d.latentChannels}, seed++, 0.1);
  // The absolute value plus 0.5 keeps each variance positive, so the square root taken in decode
  // is real.
  w["bn.running_var"] = t::add(t::abs(testing::randomArray({4 * d.latentChannels}, seed++)), 0.5f);
  conv("post_quant_conv", d.latentChannels, d.latentChannels, 1);
  conv("decoder.conv_in", d.latentChannels, d.midWidth, 3);
  resnet("decoder.mid_block.resnets.0", d.midWidth, d.midWidth);
  resnet("decoder.mid_block.resnets.1", d.midWidth, d.midWidth);
  norm("decoder.mid_block.attentions.0.group_norm", d.midWidth);
  for (const char* n : {".to_q", ".to_k", ".to_v", ".to_out"}) {
    w[std::string("decoder.mid_block.attentions.0") + n + ".weight"] = rnd({d.midWidth, d.midWidth}, 0.1);
    w[std::string("decoder.mid_block.attentions.0") + n + ".bias"] = rnd({d.midWidth}, 0.1);
  }
  int64_t width = d.midWidth;
  for (int u = 0; u < 4; ++u) {
    const std::string p = "decoder.up_blocks." + std::to_string(u);
    for (int j = 0; j < 3; ++j) {
      // Only the first resnet of a block can change the width. In block 1, j = 0 maps 64 to 32 and
      // the other two map 32 to 32.
      resnet(p + ".resnets." + std::to_string(j), width, widths[u]);
      width = widths[u];
    }
    // The last block has no upsampler, so the blocks double the size three times, eightfold in
    // all.
    if (u < 3) conv(p + ".upsamplers.0.conv", width, width, 3);
  }
  norm("decoder.conv_norm_out", width);
  conv("decoder.conv_out", width, 3, 3);
  conv("encoder.conv_in", 3, 32, 3);  // an encoder stored alongside is ignored
  return w;
}

// ---- the decoder written out on whole maps, channels-last
struct Direct {
  std::map<std::string, Array> w;
  Array conv(const Array& x, const std::string& k, int pad) {
    Array y = t::conv2d(x, w.at(k + ".weight"), {1, 1}, {pad, pad});
    return t::add(y, w.at(k + ".bias"));
  }
  Array groupNorm(const Array& x, const std::string& k) {
    const int64_t B = x.shape(0), H = x.shape(1), W = x.shape(2), C = x.shape(3);
    // Neighbouring channels form a group: 64 channels give 32 groups of two, 32 channels give
    // groups of one. The mean and variance below run over axes 1 and 3, that is over every pixel
    // of the map, which is why a decode in strips cannot simply normalize each strip by itself.
    Array g = t::reshape(t::astype(x, t::float32), {B, H * W, 32, C / 32});
    Array mean = t::mean(g, {1, 3}, true);
    Array var = t::mean(t::square(t::subtract(g, mean)), {1, 3}, true);
    g = t::multiply(t::subtract(g, mean), t::rsqrt(t::add(var, 1e-6f)));
    g = t::reshape(g, {B, H, W, C});
    return t::add(t::multiply(g, w.at(k + ".weight")), w.at(k + ".bias"));
  }
  Array normSiLU(const Array& x, const std::string& k) { return t::silu(t::astype(groupNorm(x, k), t::bfloat16)); }
  Array resnet(const Array& x, const std::string& p) {
    Array h = conv(normSiLU(x, p + ".norm1"), p + ".conv1", 1);
    h = conv(normSiLU(h, p + ".norm2"), p + ".conv2", 1);
    // Without a stored shortcut the input is added unchanged, which requires equal input and
    // output widths.
    Array r = w.count(p + ".conv_shortcut.weight") ? conv(x, p + ".conv_shortcut", 0) : x;
    return t::add(h, r);
  }
  Array attention(const Array& x) {
    const std::string p = "decoder.mid_block.attentions.0";
    const int64_t B = x.shape(0), H = x.shape(1), W = x.shape(2), C = x.shape(3);
    Array g = t::reshape(t::astype(groupNorm(x, p + ".group_norm"), t::bfloat16), {B, H * W, C});
    auto lin = [&](const Array& a, const std::string& n) {
      // Linear weights are stored as (out, in), so they are transposed to multiply from the right.
      // They are square here, so leaving out the transpose would change values without any shape
      // error.
      return t::add(t::matmul(a, t::transpose(w.at(p + n + ".weight"))), w.at(p + n + ".bias"));
    };
    Array q = t::astype(lin(g, ".to_q"), t::float32), k = t::astype(lin(g, ".to_k"), t::float32);
    Array v = t::astype(lin(g, ".to_v"), t::float32);
    // One attention head over all pixels: the scores have shape (B, H*W, H*W), scaled by 1 /
    // sqrt(C), which is 1/8 for 64 channels. The product and the softmax run in float32, and only
    // the result returns to bfloat16.
    Array scores = t::multiply(t::matmul(q, t::transpose(k, {0, 2, 1})), 1.0f / std::sqrt(float(C)));
    Array a = t::astype(t::matmul(t::softmax(scores, -1), v), t::bfloat16);
    return t::add(t::reshape(lin(a, ".to_out"), {B, H, W, C}), x);
  }
  Array decode(const Array& packed) {
    const int64_t C = packed.shape(1);
    // Undoes the batch normalization of the latent. The statistics are per packed channel, so this
    // has to come before unpack regroups the channels.
    Array x = t::add(t::multiply(packed, t::reshape(t::sqrt(t::add(w.at("bn.running_var"), 1e-4f)), {1, C, 1, 1})),
                     t::reshape(w.at("bn.running_mean"), {1, C, 1, 1}));
    x = t::transpose(t::astype(ErnieVAE::unpack(x), t::bfloat16), {0, 2, 3, 1});
    x = conv(conv(x, "post_quant_conv", 0), "decoder.conv_in", 1);
    x = resnet(x, "decoder.mid_block.resnets.0");
    x = attention(x);
    x = resnet(x, "decoder.mid_block.resnets.1");
    for (int u = 0; u < 4; ++u) {
      const std::string p = "decoder.up_blocks." + std::to_string(u);
      for (int j = 0; j < 3; ++j) x = resnet(x, p + ".resnets." + std::to_string(j));
      // Nearest-neighbour doubling: rows are repeated along axis 1, then columns along axis 2,
      // before the convolution smooths the copies.
      if (u < 3) x = conv(t::repeat(t::repeat(x, 2, 1), 2, 2), p + ".upsamplers.0.conv", 1);
    }
    x = conv(normSiLU(x, "decoder.conv_norm_out"), "decoder.conv_out", 1);
    return t::transpose(x, {0, 3, 1, 2});
  }
};

struct ErnieTinyVae : ::testing::Test {
  // Each test gets its own fixture, so a test may change its copy of the weights or add folders
  // under dir without affecting another.
  void SetUp() override {
    weights = vaeWeights(dims);
    testing::writeTensors(dir / "vae/diffusion_pytorch_model.safetensors", weights);
  }
  testing::ScratchDir dir;
  ErnieDims::Vae dims = tinyVae();
  std::map<std::string, Array> weights;
};

TEST(ErnieVAEUnpack, PackedChannelsLandOnTheirPixels) {
  // Channel 4c + 2dy + dx of packed pixel (y, x) holds a marker 1000c + 100dy + 10dx + y*2 + x.
  std::vector<float> v(2 * 4 * 2 * 2);
  // The flat index walks channel, then row, then column of a {1, 8, 2, 2} array. For c 1, dy 0, dx
  // 1, y 1, x 0 it is (5 * 2 + 1) * 2 + 0 = 22, holding 1012. All markers differ, so a misplaced
  // value cannot pass unnoticed.
  for (int c = 0; c < 2; ++c)
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx)
        for (int y = 0; y < 2; ++y)
          for (int x = 0; x < 2; ++x)
            v[(((4 * c + 2 * dy + dx) * 2 + y) * 2) + x] = 1000.0f * c + 100.0f * dy + 10.0f * dx + y * 2 + x;
  std::vector<float> out = ErnieVAE::unpack(testing::values(v, {1, 8, 2, 2})).toVector<float>();
  // Packed channel 5 (c 1, dy 0, dx 1) of pixel (1, 0) is channel 1 at row 2, column 1.
  EXPECT_EQ(out[(1 * 4 + 2) * 4 + 1], 1000.0f + 10.0f + 2.0f);
  for (int c = 0; c < 2; ++c)
    for (int Y = 0; Y < 4; ++Y)
      for (int X = 0; X < 4; ++X)
        EXPECT_EQ(out[(c * 4 + Y) * 4 + X], 1000.0f * c + 100.0f * (Y % 2) + 10.0f * (X % 2) + (Y / 2) * 2 + X / 2);
}

// Each strip reads one extra row on either side, as a 3x3 kernel needs, and zero rows of padding
// replace the halo only at the edges of the map. Rows read plus padding therefore equal rows
// produced plus two: strip 2 to 4 of five rows reads 1 to 5, four rows for two.
TEST(ErnieVAEStrips, StripsCoverTheRowsWithOneRowOfHalo) {
  struct Case {
    int64_t rows, height;
    std::vector<std::vector<int64_t>> expected;  // start, end, inStart, inEnd, padTop, padBottom
  };
  const std::vector<Case> cases = {
      {5, 5, {{0, 5, 0, 5, 1, 1}}},
      {5, 2, {{0, 2, 0, 3, 1, 0}, {2, 4, 1, 5, 0, 0}, {4, 5, 3, 5, 0, 1}}},
      {4, 2, {{0, 2, 0, 3, 1, 0}, {2, 4, 1, 4, 0, 1}}},
      {3, 1, {{0, 1, 0, 2, 1, 0}, {1, 2, 0, 3, 0, 0}, {2, 3, 1, 3, 0, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<int64_t>> got;
    for (const auto& s : ErnieVAE::strips(c.rows, c.height))
      got.push_back({s.start, s.end, s.inStart, s.inEnd, s.padTop, s.padBottom});
    EXPECT_EQ(got, c.expected) << c.rows << " rows by " << c.height;
  }
}

TEST_F(ErnieTinyVae, StripDecodeMatchesWholeDecode) {
  ErnieVAE vae(dir / "vae", dims);
  tensor::eval(vae.arrays());
  Array latent = testing::randomArray({1, 4 * dims.latentChannels, 3, 2}, 42, 1.0, t::bfloat16);
  Array whole = vae.decode(latent, 0);
  // The 3 by 2 packed latent doubles in unpack and grows eightfold in the up blocks: 3 * 16 = 48
  // rows, 2 * 16 = 32 columns.
  EXPECT_EQ(whole.shape(), (t::Shape{1, 3, 48, 32}));
  Array direct = Direct{weights}.decode(latent);
  // The tolerance follows the largest output value but never drops below that for a magnitude of
  // 1, so a faint image does not demand more than bfloat16 can give.
  EXPECT_LT(testing::maxDiff(whole, direct), 0.05f * std::max(1.0f, testing::maxAbs(direct)));
  // The heights include a negative one, single-row strips and one larger than the 48 output rows.
  // All must give the same image as the call with 0.
  for (int64_t rows : {-2, 1, 2, 4, 100}) {
    Array strips = vae.decode(latent, rows);
    EXPECT_LT(testing::maxDiff(strips, whole), 0.02f * std::max(1.0f, testing::maxAbs(whole))) << rows << " rows";
  }
}

TEST_F(ErnieTinyVae, ShortcutNeedsItsBiasAndResnetsWithoutOneLoad) {
  auto w = weights;
  // The shortcut's weight stays in the file, so the resnet still has a shortcut and its missing
  // bias must be reported, not skipped. The message names the folder, not the file.
  w.erase("decoder.up_blocks.1.resnets.0.conv_shortcut.bias");
  testing::writeTensors(dir / "bad/vae.safetensors", w);
  try {
    ErnieVAE vae(dir / "bad", dims);
    FAIL() << "expected an error";
  } catch (const ErnieError& e) {
    EXPECT_EQ(e.description(), "bad weights: bad: no decoder.up_blocks.1.resnets.0.conv_shortcut.bias");
  }
  ErnieVAE ok(dir / "vae", dims);
  EXPECT_FALSE(ok.midResnets[0].shortcut.has_value());
  EXPECT_TRUE(ok.upBlocks[1].resnets[0].shortcut.has_value());
  EXPECT_FALSE(ok.upBlocks[3].upsample.has_value());
}

}  // namespace
}  // namespace ernie
