/*
 * Gated feed-forward layers: one projection of the input passes through an activation and scales
 * another, and the product is projected back to the model width. The activation modules make both
 * projections with a single double-width Linear and cut its output in two; the split variant uses
 * two Linears. The gating products of the activation modules run through compiled functions shared
 * by the process.
 */
#include "Flux2Core/Transformer/FeedForward.h"

#include <mutex>
#include <vector>

#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace flux2 {

using tensor::Array;

namespace {

// Takes the getter rather than the function, so the compiled function is fetched inside the call
// and built on first use.
Array gateWith(const tensor::ArrayFunction& (*get)(), const Array& a, const Array& b) { return get()({a, b})[0]; }

const tensor::ArrayFunction& compiledSiluGate() {
  // A function-local static is initialized once even when several threads arrive together.
  static const tensor::ArrayFunction fn =
      tensor::compile([](const std::vector<Array>& in) { return std::vector<Array>{tensor::silu(in[0]) * in[1]}; });
  return fn;
}

const tensor::ArrayFunction& compiledGeluGate() {
  static const tensor::ArrayFunction fn =
      tensor::compile([](const std::vector<Array>& in) { return std::vector<Array>{tensor::gelu(in[0]) * in[1]}; });
  return fn;
}

// The two halves of the last axis.
std::pair<Array, Array> halves(const Array& h) {
  // A last axis of 16 gives n = 8 and the ranges [0, 8) and [8, 16).
  const int64_t n = h.shape(-1) / 2;
  return {tensor::sliceAxis(h, -1, 0, n), tensor::sliceAxis(h, -1, n, 2 * n)};
}

}  // namespace

Array siluGate(const Array& a, const Array& b) { return gateWith(compiledSiluGate, a, b); }
Array geluGate(const Array& a, const Array& b) { return gateWith(compiledGeluGate, a, b); }

SwiGLU::SwiGLU(int64_t dim, int64_t innerDim, bool bias) : dim(dim), innerDim(innerDim) {
  // The Linear is twice innerDim wide because it holds the gate and the value side by side. Member
  // and registered child share one object.
  registerChild("proj", proj = std::make_shared<tensor::nn::Linear>(dim, 2 * innerDim, bias));
}

Array SwiGLU::operator()(const Array& x) const {
  auto [a, b] = halves((*proj)(x));
  // The first half is the one activated; swapping the halves would change the result for existing
  // weights.
  return siluGate(a, b);
}

GEGLU::GEGLU(int64_t dim, int64_t innerDim, bool bias) : dim(dim), innerDim(innerDim) {
  registerChild("proj", proj = std::make_shared<tensor::nn::Linear>(dim, 2 * innerDim, bias));
}

Array GEGLU::operator()(const Array& x) const {
  auto [a, b] = halves((*proj)(x));
  return geluGate(a, b);
}

// Without an innerDim, a dim of 64 gives 256, and the activation then projects to 512 before
// halving.
Flux2FeedForward::Flux2FeedForward(int64_t dim, std::optional<int64_t> innerDim, bool bias)
    : dim(dim), innerDim(innerDim.value_or(4 * dim)) {
  // this-> is needed: the plain name is the optional parameter, which may be empty, not the
  // resolved member.
  registerChild("activation", activation = std::make_shared<SwiGLU>(dim, this->innerDim, bias));
  registerChild("linearOut", linearOut = std::make_shared<tensor::nn::Linear>(this->innerDim, dim, bias));
}

Array Flux2FeedForward::operator()(const Array& x) const { return (*linearOut)((*activation)(x)); }

Flux2FeedForwardSplit::Flux2FeedForwardSplit(int64_t dim, std::optional<int64_t> innerDim, bool bias)
    : dim(dim), innerDim(innerDim.value_or(4 * dim)) {
  registerChild("linearGate", linearGate = std::make_shared<tensor::nn::Linear>(dim, this->innerDim, bias));
  registerChild("linearUp", linearUp = std::make_shared<tensor::nn::Linear>(dim, this->innerDim, bias));
  registerChild("linearDown", linearDown = std::make_shared<tensor::nn::Linear>(this->innerDim, dim, bias));
}

// linearGate plays the part of SwiGLU's first half and linearUp that of its second, here
// multiplied without the compiled gate.
Array Flux2FeedForwardSplit::operator()(const Array& x) const {
  return (*linearDown)(tensor::silu((*linearGate)(x)) * (*linearUp)(x));
}

Flux2ContextFeedForward::Flux2ContextFeedForward(int64_t dim, std::optional<int64_t> innerDim, bool bias) {
  // An absent innerDim is passed on as it is, and the inner layer resolves the default.
  registerChild("feedForward", feedForward = std::make_shared<Flux2FeedForward>(dim, innerDim, bias));
}

}  // namespace flux2
