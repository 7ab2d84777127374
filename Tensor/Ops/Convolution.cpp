// Channels-last convolutions through the backend. Transposed convolutions are forward convolutions
// over the input dilated by the stride with the kernel flipped, as the reference framework defines them.
#include "Tensor/Ops/OpsCommon.h"

namespace tensor {

namespace detail {
namespace {

// Builds convolution nodes, runs them and differentiates them. The fixed-rank and transposed entry
// points all reduce to convGeneral, which checks shapes, works out output sizes, records
// everything in a descriptor and returns a node whose inputs are already cast to one dtype.
// Evaluation passes that descriptor and the raw buffers to the backend. The gradients are written
// as further convGeneral calls whose strides, dilations and padding come from the same descriptor,
// so its fields must agree with the shapes of the node's inputs.
class Convolution : public Primitive {
 public:
  backend::ConvDesc desc;
  const char* name() const override { return "Convolution"; }
  // Fills a freshly made array and then hands its buffer to the node. An output with no elements
  // skips the backend but still gets its buffer.
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    Array x = contiguousNow(inputs[0]);
    Array w = contiguousNow(inputs[1]);
    Array o = makeEvaluated(out.shape, out.dtype);
    // The weight's buffer vouches for its contents: an evaluated array's is never written again.
    if (out.size() > 0) backend::conv(desc, x.node()->bytes(), w.node()->bytes(), o.node()->bytes(), w.node()->buffer);
    out.setContiguousData(o.node()->buffer);
  }
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& g, const Array&,
                         const std::vector<int>& argnums) override {
    std::vector<Array> out;
    // Each cotangent depends on the other operand: argument 0 needs the weight and argument 1
    // needs the input. Results follow the order of argnums.
    for (int arg : argnums) out.push_back(arg == 0 ? inputCotangent(inputs[1], g) : weightCotangent(inputs[0], g));
    return out;
  }

 private:
  // The input's cotangent is the convolution of the cotangent (dilated by the stride) with the
  // kernel turned around and its channel roles swapped, cut back to the padded, dilated input.
  Array inputCotangent(const Array& w, const Array& g) const {
    const int sd = desc.spatialDims;
    const int64_t G = desc.groups, cinG = desc.Cin / G, coutG = desc.Cout / G;
    // The weight is [Cout, k..., Cin/G]. Splitting Cout by group lets the channel axes swap inside
    // each group without mixing groups. With G = 2, Cin = 4, Cout = 6 and a kernel of 3, [6, 3, 2]
    // becomes [2, 3, 3, 2], is transposed to [2, 2, 3, 3] and is flattened to [4, 3, 3], a weight
    // that maps 6 channels back to 4.
    Shape grouped{G, coutG};
    for (int i = 0; i < sd; ++i) grouped.push_back(desc.kernel[i]);
    grouped.push_back(cinG);
    Axes perm{0, sd + 2};
    for (int i = 0; i < sd; ++i) perm.push_back(2 + i);
    perm.push_back(1);
    Shape swapped{desc.Cin};
    for (int i = 0; i < sd; ++i) swapped.push_back(desc.kernel[i]);
    swapped.push_back(coutG);
    Array wt = reshape(transpose(reshape(w, grouped), perm), swapped);
    std::vector<int> ones(sd, 1), dil, sdil;
    std::vector<std::pair<int, int>> pads;
    for (int i = 0; i < sd; ++i) {
      // Lp is the length of the dilated and padded input, and the pads are chosen so that the
      // result has exactly that length. With input 5, kernel 3, stride 2 and padding 1, Lp is 7
      // and the output is 3; the pads are 2 and 7 - 1 - 4 = 2, so the cotangent, dilated to 5,
      // gives 5 + 4 - 3 + 1 = 7. With input 6 the right pad grows to 3, which covers the position
      // the stride left over.
      const int64_t Lp = (desc.inSize[i] - 1) * desc.inputDilation[i] + 1 + desc.padLo[i] + desc.padHi[i];
      const int64_t left = (desc.kernel[i] - 1) * desc.dilation[i];
      pads.push_back({int(left), int(Lp - 1 - (desc.outSize[i] - 1) * desc.stride[i])});
      dil.push_back(int(desc.dilation[i]));
      sdil.push_back(int(desc.stride[i]));
    }
    // The forward stride becomes the input dilation here and the stride itself is 1. Negating flip
    // is what turns the kernel around.
    Array r = convGeneral(g, wt, ones, pads, dil, sdil, int(G), !desc.flip);
    // Undoes the padding first and the input dilation second, because padding is counted in
    // dilated positions. Positive padding is cut off. Negative padding had cropped the input, so
    // those positions never reached the output and get zeros. The final step keeps only real input
    // elements: three inputs dilated by 2 occupy positions 0, 2 and 4 of 5.
    for (int i = 0; i < sd; ++i) {
      const int ax = 1 + i;
      const int64_t lo = desc.padLo[i], hi = desc.padHi[i];
      if (lo > 0) r = sliceAxis(r, ax, lo, r.shape(ax));
      if (hi > 0) r = sliceAxis(r, ax, 0, r.shape(ax) - hi);
      if (lo < 0 || hi < 0) {
        std::vector<std::pair<int64_t, int64_t>> widths(r.ndim(), {0, 0});
        widths[ax] = {std::max<int64_t>(0, -lo), std::max<int64_t>(0, -hi)};
        r = pad(r, widths);
      }
      if (desc.inputDilation[i] > 1) r = sliceAxis(r, ax, 0, r.shape(ax), desc.inputDilation[i]);
    }
    return r;
  }

  // The kernel's cotangent correlates the input with the cotangent over the batch: channels become
  // the batch of a convolution whose kernel is the cotangent, one group at a time.
  Array weightCotangent(const Array& x, const Array& g) const {
    const int sd = desc.spatialDims;
    const int64_t G = desc.groups, cinG = desc.Cin / G, coutG = desc.Cout / G;
    // Turns [N, spatial..., C] into [C, spatial..., N]. With the batch in the channel place, the
    // convolution sums over it, as the kernel's gradient requires.
    Axes toChannelsFirst{sd + 1};
    for (int i = 0; i < sd; ++i) toChannelsFirst.push_back(1 + i);
    toChannelsFirst.push_back(0);
    std::vector<int> stride, dil, idil;
    std::vector<std::pair<int, int>> pads;
    for (int i = 0; i < sd; ++i) {
      if (desc.padLo[i] < 0 || desc.padHi[i] < 0)
        throw TensorError("no kernel gradient for a convolution with negative padding");
      // Stride and kernel dilation trade places: moving one kernel element shifts the input by the
      // forward dilation, while moving one output element shifts it by the forward stride.
      stride.push_back(int(desc.dilation[i]));
      dil.push_back(int(desc.stride[i]));
      idil.push_back(int(desc.inputDilation[i]));
      pads.push_back({int(desc.padLo[i]), int(desc.padHi[i])});
    }
    std::vector<Array> parts;
    // Each group yields [Cout/G, k..., Cin/G]. Joining the parts along axis 0 in group order
    // restores the weight's own layout.
    for (int64_t gi = 0; gi < G; ++gi) {
      Array xg = G == 1 ? x : sliceAxis(x, -1, gi * cinG, (gi + 1) * cinG);
      Array cg = G == 1 ? g : sliceAxis(g, -1, gi * coutG, (gi + 1) * coutG);
      Array r = convGeneral(transpose(xg, toChannelsFirst), transpose(cg, toChannelsFirst), stride, pads, dil, idil, 1,
                            false);
      // A stride that does not divide evenly leaves extra trailing positions. With input 6,
      // padding 1, kernel 3 and stride 2, the padded length is 8 and the dilated cotangent is 5
      // long, giving 4 results of which only the first 3 belong to the kernel.
      for (int i = 0; i < sd; ++i) r = sliceAxis(r, 1 + i, 0, desc.kernel[i]);
      // [cin, k..., cout] -> [cout, k..., cin]
      Axes back{sd + 1};
      for (int i = 0; i < sd; ++i) back.push_back(1 + i);
      back.push_back(0);
      r = transpose(r, back);
      // A flipped forward kernel met the input in reverse order, so its gradient is reversed along
      // each spatial axis. The stop lies one below the lowest negative index (-4 for a kernel of
      // 3) so that element 0 is included.
      if (desc.flip)
        for (int i = 0; i < sd; ++i) r = sliceAxis(r, 1 + i, desc.kernel[i] - 1, -desc.kernel[i] - 1, -1);
      parts.push_back(r);
    }
    return parts.size() == 1 ? parts[0] : concatenate(parts, 0);
  }
};

}  // namespace
}  // namespace detail

Array convGeneral(const Array& input, const Array& weight, const std::vector<int>& stride,
                  const std::vector<std::pair<int, int>>& padding, const std::vector<int>& kernelDilation,
                  const std::vector<int>& inputDilation, int groups, bool flip, bool bf16Products) {
  detail::need(input, "conv");
  detail::need(weight, "conv");
  const int sd = input.ndim() - 2;
  if (sd < 1 || sd > 3) throw TensorError("conv: input must be [N, spatial..., C] with 1 to 3 spatial axes");
  if (weight.ndim() != sd + 2) throw TensorError("conv: weight must be [Cout, kernel..., Cin/groups]");
  const int64_t Cin = input.shape(-1), Cout = weight.shape(0);
  if (groups < 1 || Cin % groups != 0 || Cout % groups != 0)
    throw TensorError("conv: channels not divisible by groups");
  if (weight.shape(-1) * groups != Cin)
    throw TensorError("conv: weight expects " + std::to_string(weight.shape(-1) * groups) +
                      " input channels, input has " + std::to_string(Cin));
  // An empty list means the default, a single value applies to each spatial axis, and a longer
  // list is read per axis. Two values for three axes end in std::out_of_range from at(). Padding
  // follows the same scheme below.
  auto pick = [&](const std::vector<int>& v, int i, int dflt) {
    if (v.empty()) return dflt;
    return v.size() == 1 ? v[0] : v.at(i);
  };
  backend::ConvDesc d;
  Dtype t = promoteTypes(input.dtype(), weight.dtype());
  if (!isFloating(t)) t = Dtype::Float32;
  d.dtype = t;
  d.spatialDims = sd;
  d.N = input.shape(0);
  d.Cin = Cin;
  d.Cout = Cout;
  d.groups = groups;
  d.flip = flip;
  d.bf16Products = bf16Products;
  Shape out{d.N};
  for (int i = 0; i < sd; ++i) {
    const int64_t in = input.shape(1 + i), k = weight.shape(1 + i);
    const int s = pick(stride, i, 1), dl = pick(kernelDilation, i, 1), id = pick(inputDilation, i, 1);
    const std::pair<int, int> p =
        padding.empty() ? std::pair<int, int>{0, 0} : (padding.size() == 1 ? padding[0] : padding.at(i));
    if (s < 1 || dl < 1 || id < 1) throw TensorError("conv: stride and dilations must be positive");
    // Dilation puts id - 1 gaps between neighbours, so 4 elements at dilation 2 span 7. An empty
    // axis is kept at 0, since the formula would give 1 - id.
    const int64_t inEff = in == 0 ? 0 : (in - 1) * id + 1;
    // The span is the furthest offset at which the dilated kernel still fits. Input 5 with padding
    // 1 and 1 and kernel 3 gives 7 - 3 = 4, so stride 2 yields 3 outputs. The negative case must
    // be caught before dividing: -1 / 2 truncates to 0 and would report one output.
    const int64_t span = inEff + p.first + p.second - (dl * (k - 1) + 1);
    if (span < 0) throw TensorError("conv: kernel larger than the padded input");
    out.push_back(span / s + 1);
    d.inSize.push_back(in);
    d.kernel.push_back(k);
    d.stride.push_back(s);
    d.padLo.push_back(p.first);
    d.padHi.push_back(p.second);
    d.dilation.push_back(dl);
    d.inputDilation.push_back(id);
    d.outSize.push_back(span / s + 1);
  }
  out.push_back(Cout);
  auto p = std::make_shared<detail::Convolution>();
  // The descriptor has to be in place before the node is evaluated or differentiated, since both
  // read sizes and dtype from it. The casts below make the operands match its dtype.
  p->desc = d;
  return detail::makeArray(out, t, p, {astype(input, t), astype(weight, t)});
}

Array conv1d(const Array& input, const Array& weight, int stride, int padding, int dilation, int groups) {
  detail::need(input, "conv1d");
  // The rank is checked here because one-element lists would spread over further axes in
  // convGeneral, and a 4-axis input could pass as a 2-D convolution.
  if (input.ndim() != 3) throw TensorError("conv1d: input must be [N, L, C]");
  return convGeneral(input, weight, {stride}, {{padding, padding}}, {dilation}, {1}, groups, false);
}

Array conv2d(const Array& input, const Array& weight, std::pair<int, int> stride, std::pair<int, int> padding,
             std::pair<int, int> dilation, int groups, bool bf16Products) {
  detail::need(input, "conv2d");
  if (input.ndim() != 4) throw TensorError("conv2d: input must be [N, H, W, C]");
  return convGeneral(input, weight, {stride.first, stride.second},
                     {{padding.first, padding.first}, {padding.second, padding.second}},
                     {dilation.first, dilation.second}, {1, 1}, groups, false, bf16Products);
}

Array conv3d(const Array& input, const Array& weight, std::array<int, 3> stride, std::array<int, 3> padding,
             std::array<int, 3> dilation, int groups) {
  detail::need(input, "conv3d");
  if (input.ndim() != 5) throw TensorError("conv3d: input must be [N, D, H, W, C]");
  return convGeneral(input, weight, {stride[0], stride[1], stride[2]},
                     {{padding[0], padding[0]}, {padding[1], padding[1]}, {padding[2], padding[2]}},
                     {dilation[0], dilation[1], dilation[2]}, {1, 1, 1}, groups, false);
}

namespace {
// Expects one entry per spatial axis in each list, and a weight whose rank the caller has checked,
// as its axes are read before convGeneral validates anything. The stride is passed as the input
// dilation. With input 3, stride 2, kernel 3, padding 1 and output padding 1, the pads are 1 and
// 2, and the output is 5 + 3 - 3 + 1 = 6. Padding larger than dilation * (k - 1) makes the pads
// negative, which crops.
Array convTransposeN(const Array& input, const Array& weight, const std::vector<int>& stride,
                     const std::vector<int>& padding, const std::vector<int>& dilation,
                     const std::vector<int>& outputPadding, int groups) {
  std::vector<std::pair<int, int>> pads;
  for (size_t i = 0; i < stride.size(); ++i) {
    const int k = static_cast<int>(weight.shape(1 + static_cast<int>(i)));
    const int lo = dilation[i] * (k - 1) - padding[i];
    pads.push_back({lo, lo + outputPadding[i]});
  }
  return convGeneral(input, weight, std::vector<int>(stride.size(), 1), pads, dilation, stride, groups, true);
}
}  // namespace

Array convTranspose1d(const Array& input, const Array& weight, int stride, int padding, int dilation, int outputPadding,
                      int groups) {
  detail::need(input, "convTranspose1d");
  detail::need(weight, "convTranspose1d");
  if (input.ndim() != 3 || weight.ndim() != 3)
    throw TensorError("convTranspose1d: input [N, L, C], weight [Cout, K, Cin]");
  return convTransposeN(input, weight, {stride}, {padding}, {dilation}, {outputPadding}, groups);
}

Array convTranspose2d(const Array& input, const Array& weight, std::pair<int, int> stride, std::pair<int, int> padding,
                      std::pair<int, int> dilation, std::pair<int, int> outputPadding, int groups) {
  detail::need(input, "convTranspose2d");
  detail::need(weight, "convTranspose2d");
  if (input.ndim() != 4 || weight.ndim() != 4)
    throw TensorError("convTranspose2d: input [N, H, W, C], weight [Cout, KH, KW, Cin]");
  return convTransposeN(input, weight, {stride.first, stride.second}, {padding.first, padding.second},
                        {dilation.first, dilation.second}, {outputPadding.first, outputPadding.second}, groups);
}

}  // namespace tensor
