/*
 * Decodes a packed latent into a three-channel image while limiting how much is computed at a
 * time. The decoder works in horizontal strips: each strip is read with one extra row on either
 * side, convolved, evaluated and joined with the others. Normalization uses statistics gathered
 * over the whole tensor beforehand, so the strip height does not change what a strip is normalized
 * with. decode drives the order: middle resnets around an attention step, up blocks, then the
 * output stage.
 */
#include "ErnieImage/ErnieVAE.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "ErnieImage/ErnieError.h"
#include "ErnieImage/ErnieLog.h"
#include "ErnieImage/ErnieWeightFolder.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace ernie {

using tensor::Array;
namespace fast = tensor::fast;

namespace {

// An out of -1 leaves the output width to the stored weight. The bias length is read from the
// weight's first axis, which counts output channels.
ErnieVAE::Conv readConv(ErnieWeightFolder& f, const std::string& key, int64_t in, int64_t kernel, int64_t out = -1) {
  ErnieVAE::Conv c;
  c.weight = f.convWeight(key + ".weight", in, kernel, out);
  c.bias = f.take(key + ".bias", {c.weight.shape(0)});
  return c;
}

ErnieVAE::Norm readNorm(ErnieWeightFolder& f, const std::string& key, int64_t channels) {
  ErnieVAE::Norm n;
  n.weight = f.take(key + ".weight", {channels});
  n.bias = f.take(key + ".bias", {channels});
  return n;
}

// A resnet of `in` input channels; its output width follows the stored conv1 unless `out` fixes it.
ErnieVAE::Resnet readResnet(ErnieWeightFolder& f, const std::string& p, int64_t in, int64_t out = -1) {
  ErnieVAE::Resnet r;
  Array shortcutWeight, shortcutBias;
  // The shortcut is taken without an expected shape because its output width is known only after
  // conv1 has been read; orientation and the bias check follow below.
  if (f.has(p + ".conv_shortcut.weight")) {
    shortcutWeight = f.take(p + ".conv_shortcut.weight");
    shortcutBias = f.take(p + ".conv_shortcut.bias");
  }
  r.norm1 = readNorm(f, p + ".norm1", in);
  r.conv1 = readConv(f, p + ".conv1", in, 3, out);
  const int64_t width = r.conv1.weight.shape(0);
  r.norm2 = readNorm(f, p + ".norm2", width);
  r.conv2 = readConv(f, p + ".conv2", width, 3, width);
  if (!shortcutWeight.isNull()) {
    r.shortcut = ErnieVAE::Conv{f.orientConv(p + ".conv_shortcut.weight", shortcutWeight, in, 1, width), Array()};
    if (shortcutBias.shape() != tensor::Shape{width})
      throw ErnieError::badWeights(f.name + ": " + p + ".conv_shortcut.bias has shape " +
                                   shapeText(shortcutBias.shape()) + ", expected " + shapeText({width}));
    r.shortcut->bias = shortcutBias;
  } else if (width != in) {
    // The residual cannot be added across a change of width without its projection.
    f.take(p + ".conv_shortcut.weight");
  }
  return r;
}

// Convolution without padding plus bias, in the type the operands promote to.
Array convolve(const Array& x, const ErnieVAE::Conv& c, int padding = 0) {
  // Padding is non-zero just for the whole-image convIn call in decode; strips get theirs from
  // padStrip beforehand.
  const tensor::Dtype t = tensor::promoteTypes(x.dtype(), c.weight.dtype());
  Array in = x.dtype() == t ? x : tensor::astype(x, t);
  Array w = c.weight.dtype() == t ? c.weight : tensor::astype(c.weight, t);
  return tensor::add(tensor::conv2d(in, w, {1, 1}, {padding, padding}), c.bias);
}

// Zero rows on top/bottom as the strip needs, one zero column on each side.
Array padStrip(const Array& rows, const ErnieVAE::Strip& s) {
  // Inner strips already carry real neighbour rows, so zeros are added just at the true image
  // edges. Either way a 3 x 3 kernel returns exactly end - start rows.
  return tensor::pad(rows, {{0, 0}, {s.padTop ? 1 : 0, s.padBottom ? 1 : 0}, {1, 1}, {0, 0}});
}

// Takes the strips out of `parts`; several are joined along the rows and evaluated.
Array join(std::vector<Array>& parts) {
  std::vector<Array> taken;
  // The swap leaves the caller's vector empty, which resnet relies on when it fills the same
  // vector in its second pass.
  taken.swap(parts);
  if (taken.size() == 1) return taken.front();
  Array out = tensor::concatenate(taken, 1);
  // Drops this vector's handles on the strips before the eval, so it does not hold them beyond the
  // joining.
  taken.clear();
  tensor::eval(out);
  return out;
}

}  // namespace

ErnieVAE::ErnieVAE(const std::string& dir, const ErnieDims::Vae& d) : dims(d) {
  ErnieWeightFolder f(dir, "");
  // The statistics cover the packed latent, whose channel count is four times that of the unpacked
  // one.
  bnMean = f.take("bn.running_mean", {4 * dims.latentChannels});
  bnVar = f.take("bn.running_var", {4 * dims.latentChannels});
  postQuantConv = readConv(f, "post_quant_conv", dims.latentChannels, 1, dims.latentChannels);
  convIn = readConv(f, "decoder.conv_in", dims.latentChannels, 3, dims.midWidth);
  midResnets.push_back(readResnet(f, "decoder.mid_block.resnets.0", dims.midWidth, dims.midWidth));
  midResnets.push_back(readResnet(f, "decoder.mid_block.resnets.1", dims.midWidth, dims.midWidth));
  const std::string a = "decoder.mid_block.attentions.0";
  midAttention.norm = readNorm(f, a + ".group_norm", dims.midWidth);
  midAttention.q = f.linear(a + ".to_q", dims.midWidth, dims.midWidth);
  midAttention.k = f.linear(a + ".to_k", dims.midWidth, dims.midWidth);
  midAttention.v = f.linear(a + ".to_v", dims.midWidth, dims.midWidth);
  // Released files keep the output projection as the first entry of a module list.
  const std::string out = f.has(a + ".to_out.0.weight") ? a + ".to_out.0" : a + ".to_out";
  midAttention.out = f.linear(out, dims.midWidth, dims.midWidth);
  int64_t width = dims.midWidth;
  // width runs through the loop: each resnet's stored conv1 decides its output, which is the input
  // width of whatever follows.
  for (int64_t u = 0; u < dims.upBlocks; ++u) {
    const std::string p = "decoder.up_blocks." + std::to_string(u);
    UpBlock block;
    for (int64_t j = 0; j < dims.resnetsPerBlock; ++j) {
      block.resnets.push_back(readResnet(f, p + ".resnets." + std::to_string(j), width));
      width = block.resnets.back().conv2.weight.shape(0);
    }
    // The last block has no upsampler, so four blocks double the size three times.
    if (u + 1 < dims.upBlocks) block.upsample = readConv(f, p + ".upsamplers.0.conv", width, 3, width);
    upBlocks.push_back(std::move(block));
  }
  normOut = readNorm(f, "decoder.conv_norm_out", width);
  convOut = readConv(f, "decoder.conv_out", width, 3, 3);
  size_t unused = 0;
  // rfind with position 0 tests for a prefix. Encoder tensors are expected leftovers of a decoder
  // and are not counted.
  for (const auto& entry : f.arrays)
    if (entry.first.rfind("encoder.", 0) != 0 && entry.first.rfind("quant_conv", 0) != 0) ++unused;
  ernieLog("vae: decoder ready, " + std::to_string(unused) + " unused");
}

// Collects the tensors in roughly the order decode uses them; an absent shortcut or upsampler adds
// nothing.
std::vector<Array> ErnieVAE::arrays() const {
  std::vector<Array> out{bnMean, bnVar};
  auto conv = [&](const Conv& c) {
    out.push_back(c.weight);
    out.push_back(c.bias);
  };
  auto norm = [&](const Norm& n) {
    out.push_back(n.weight);
    out.push_back(n.bias);
  };
  auto resnet = [&](const Resnet& r) {
    if (r.shortcut) conv(*r.shortcut);
    norm(r.norm1);
    conv(r.conv1);
    norm(r.norm2);
    conv(r.conv2);
  };
  conv(postQuantConv);
  conv(convIn);
  for (const Resnet& r : midResnets) resnet(r);
  norm(midAttention.norm);
  for (const ErnieLinear* l : {&midAttention.q, &midAttention.k, &midAttention.v, &midAttention.out})
    for (const Array& a : l->arrays()) out.push_back(a);
  for (const UpBlock& b : upBlocks) {
    for (const Resnet& r : b.resnets) resnet(r);
    if (b.upsample) conv(*b.upsample);
  }
  norm(normOut);
  conv(convOut);
  return out;
}

// Spreads groups of four channels over 2 x 2 pixels. Packed channel 4c + 2i + j at (y, x) lands in
// channel c at row 2y + i, column 2x + j; channel 6, for example, fills odd rows and even columns
// of channel 1.
Array ErnieVAE::unpack(const Array& packed) {
  const int64_t B = packed.shape(0), C = packed.shape(1) / 4, h = packed.shape(2), w = packed.shape(3);
  Array x = tensor::reshape(packed, {B, C, 2, 2, h, w});
  x = tensor::transpose(x, {0, 1, 4, 2, 5, 3});
  return tensor::reshape(x, {B, C, 2 * h, 2 * w});
}

// Cuts H rows into strips of R, each with the input rows a 3 x 3 kernel needs. H = 10, R = 4 gives
// outputs 0-4, 4-8, 8-10 from inputs 0-5, 3-9, 7-10 (ends excluded), padded at the top of the
// first and the bottom of the last. R must be at least 1, or the loop would not advance.
std::vector<ErnieVAE::Strip> ErnieVAE::strips(int64_t H, int64_t R) {
  std::vector<Strip> out;
  for (int64_t c = 0; c < H; c += R) {
    Strip s;
    s.start = c;
    s.end = std::min(H, c + R);
    s.inStart = std::max<int64_t>(c - 1, 0);
    s.inEnd = std::min(H, s.end + 1);
    s.padTop = c == 0;
    s.padBottom = c + R >= H;
    out.push_back(s);
  }
  return out;
}

// Finds mean and inverse deviation per group over the whole tensor in two passes, as the variance
// needs the finished mean. Rows are summed in float32, a few at a time. C must be divisible by the
// group count.
ErnieVAE::Stats ErnieVAE::groupStats(const Array& x) const {
  const int64_t B = x.shape(0), H = x.shape(1), W = x.shape(2), C = x.shape(3);
  const int64_t G = dims.groups;
  // Values per group: 64 x 64 pixels with 512 channels in 32 groups give 65536.
  const float n = static_cast<float>((B * H * W * C) / (B * G));
  auto chunks = [&](const std::function<Array(const Array&)>& term) {
    Array acc = tensor::zeros({B, G}, tensor::float32);
    for (int64_t i = 0; i < H; i += dims.statsChunkRows) {
      Array rows = tensor::astype(tensor::sliceAxis(x, 1, i, std::min(H, i + dims.statsChunkRows)), tensor::float32);
      rows = tensor::reshape(rows, {B, -1, G, C / G});
      acc = tensor::add(acc, tensor::sum(term(rows), {1, 3}));
      // Evaluating after each chunk keeps the float32 copies of earlier chunks from piling up in
      // the graph.
      tensor::eval(acc);
    }
    return acc;
  };
  Array mean = tensor::divide(chunks([](const Array& r) { return r; }), Array(n));
  Array m4 = tensor::reshape(mean, {B, 1, G, 1});
  Array var = tensor::divide(chunks([&](const Array& r) { return tensor::square(tensor::subtract(r, m4)); }), Array(n));
  Stats s;
  s.mean = mean;
  // The small term keeps a constant group finite: a variance of 0 gives 1000 rather than infinity.
  s.invStd = tensor::rsqrt(tensor::add(var, Array(1e-6f)));
  tensor::eval(s.mean, s.invStd);
  return s;
}

// Normalizes some rows with statistics of the full tensor they were cut from, applies the
// per-channel weight and bias in float32, and narrows to bfloat16 before the SiLU.
Array ErnieVAE::statsNormSiLU(const Array& rows, const Stats& stats, const Norm& norm) const {
  const int64_t B = rows.shape(0), H = rows.shape(1), W = rows.shape(2), C = rows.shape(3);
  const int64_t G = dims.groups;
  Array x = tensor::reshape(tensor::astype(rows, tensor::float32), {B, H, W, G, C / G});
  x = tensor::multiply(tensor::subtract(x, tensor::reshape(stats.mean, {B, 1, 1, G, 1})),
                       tensor::reshape(stats.invStd, {B, 1, 1, G, 1}));
  x = tensor::add(tensor::multiply(tensor::reshape(x, {B, H, W, C}), norm.weight), norm.bias);
  return tensor::silu(tensor::astype(x, tensor::bfloat16));
}

// Runs in two passes over the same strip plan, which stays valid because the padded convolutions
// keep the row count. The first result has to be joined in full before the second pass, since its
// statistics span all rows.
Array ErnieVAE::resnet(const Resnet& r, const Array& x, int64_t R) const {
  const int64_t H = x.shape(1);
  const std::vector<Strip> plan = strips(H, R);
  Stats s1 = groupStats(x);
  std::vector<Array> parts;
  for (const Strip& s : plan) {
    Array rows = statsNormSiLU(tensor::sliceAxis(x, 1, s.inStart, s.inEnd), s1, r.norm1);
    Array out = convolve(padStrip(rows, s), r.conv1);
    tensor::eval(out);
    parts.push_back(out);
  }
  Array h = join(parts);
  Stats s2 = groupStats(h);
  for (const Strip& s : plan) {
    // The residual takes just the strip's own rows, without neighbours, because the shortcut
    // kernel is 1 x 1.
    Array residual = tensor::sliceAxis(x, 1, s.start, s.end);
    if (r.shortcut) residual = convolve(residual, *r.shortcut);
    Array rows = statsNormSiLU(tensor::sliceAxis(h, 1, s.inStart, s.inEnd), s2, r.norm2);
    Array out = tensor::add(convolve(padStrip(rows, s), r.conv2), residual);
    tensor::eval(out);
    parts.push_back(out);
  }
  return join(parts);
}

// Doubles both sides by repeating pixels, then convolves. R and the strips count output rows, so
// each strip is mapped back to the input rows that cover it.
Array ErnieVAE::upsample(const Conv& conv, const Array& x, int64_t R) const {
  const int64_t H2 = 2 * x.shape(1);
  std::vector<Array> parts;
  for (const Strip& s : strips(H2, R)) {
    const int64_t lo = s.inStart, hi = s.inEnd;
    // For output rows 3 to 9 (end excluded) this takes input rows 1 to 5, which double to rows 2
    // to 10; the slice from 1 to 7 below then leaves rows 3 to 9.
    Array band = tensor::sliceAxis(x, 1, lo / 2, (hi + 1) / 2);
    band = tensor::repeat(tensor::repeat(band, 2, 1), 2, 2);
    band = tensor::sliceAxis(band, 1, lo % 2, hi - 2 * (lo / 2));
    Array out = convolve(padStrip(band, s), conv);
    tensor::eval(out);
    parts.push_back(out);
  }
  return join(parts);
}

// Single-head self-attention over all pixels, added to its input. It is not cut into strips,
// because each pixel looks at the whole image.
Array ErnieVAE::attention(const Array& x) const {
  const int64_t B = x.shape(0), H = x.shape(1), W = x.shape(2), C = x.shape(3);
  const int64_t G = dims.groups;
  const Norm& norm = midAttention.norm;
  Array g = tensor::reshape(tensor::astype(x, tensor::float32), {B, H * W, G, C / G});
  // With a group's values gathered on the last axis, a layerNorm without weights acts as a group
  // norm; the channel weight and bias follow once the layout is restored.
  g = tensor::reshape(tensor::transpose(g, {0, 2, 1, 3}), {B, G, H * W * (C / G)});
  g = fast::layerNorm(g, Array(), Array(), 1e-6f);
  g = tensor::transpose(tensor::reshape(g, {B, G, H * W, C / G}), {0, 2, 1, 3});
  g = tensor::add(tensor::multiply(tensor::reshape(g, {B, H * W, C}), norm.weight), norm.bias);
  g = tensor::astype(g, tensor::bfloat16);
  auto head = [&](const ErnieLinear& l) {
    return tensor::transpose(tensor::reshape(l(g), {B, H * W, 1, C}), {0, 2, 1, 3});
  };
  Array q = head(midAttention.q), k = head(midAttention.k), v = head(midAttention.v);
  // Evaluated once here, so that the query chunks below share the results.
  tensor::eval(q, k, v);
  const float scale = 1.0f / std::sqrt(static_cast<float>(C));
  std::vector<Array> chunks;
  // Queries do not affect one another, so slicing them leaves the result the same while shrinking
  // the attention matrix held at once. 16384 pixels with a chunk of 4096 make four rounds.
  for (int64_t i = 0; i < H * W; i += dims.attentionChunk) {
    Array qc = tensor::sliceAxis(q, 2, i, std::min(H * W, i + dims.attentionChunk));
    Array a = fast::scaledDotProductAttention(qc, k, v, scale);
    tensor::eval(a);
    chunks.push_back(a);
  }
  Array a = chunks.size() == 1 ? chunks.front() : tensor::concatenate(chunks, 2);
  a = tensor::reshape(tensor::transpose(a, {0, 2, 1, 3}), {B, H * W, C});
  Array out = tensor::add(tensor::reshape(midAttention.out(a), {B, H, W, C}), x);
  tensor::eval(out);
  return out;
}

// Works like the first pass of resnet, with convOut reducing the channels to three.
Array ErnieVAE::outputStage(const Array& x, int64_t R) const {
  Stats st = groupStats(x);
  std::vector<Array> parts;
  for (const Strip& s : strips(x.shape(1), R)) {
    Array rows = statsNormSiLU(tensor::sliceAxis(x, 1, s.inStart, s.inEnd), st, normOut);
    Array out = convolve(padStrip(rows, s), convOut);
    tensor::eval(out);
    parts.push_back(out);
  }
  return join(parts);
}

Array ErnieVAE::decode(const Array& packed, int64_t stripRows) const {
  const int64_t C = packed.shape(1);
  // Undoes the latent's normalization. The statistics are per packed channel, so this has to come
  // before unpack.
  Array x = tensor::add(
      tensor::multiply(packed, tensor::reshape(tensor::sqrt(tensor::add(bnVar, Array(1e-4f))), {1, C, 1, 1})),
      tensor::reshape(bnMean, {1, C, 1, 1}));
  x = unpack(x);
  x = tensor::transpose(tensor::astype(x, tensor::bfloat16), {0, 2, 3, 1});
  x = convolve(x, postQuantConv);
  x = convolve(x, convIn, 1);
  tensor::eval(x);
  // A stripRows below 1 means one strip for the full height. S counts rows before any upsampling,
  // and U tracks the enlargement since then, so the number of strips stays the same: 128 rows with
  // S = 32 make four strips, as do 256 rows with S * U = 64.
  const int64_t S = stripRows >= 1 ? stripRows : x.shape(1);
  int64_t U = 1;
  x = resnet(midResnets[0], x, S);
  x = attention(x);
  x = resnet(midResnets[1], x, S);
  for (const UpBlock& b : upBlocks) {
    for (const Resnet& r : b.resnets) x = resnet(r, x, S * U);
    if (b.upsample) {
      // Doubled before the call, because upsample measures its strips in output rows.
      U *= 2;
      x = upsample(*b.upsample, x, S * U);
    }
  }
  x = outputStage(x, S * U);
  return tensor::transpose(x, {0, 3, 1, 2});
}

}  // namespace ernie
