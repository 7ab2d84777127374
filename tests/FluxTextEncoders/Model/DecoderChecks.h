#pragma once
// The checks the text decoders' tests make alike on their tiny checkpoints: the hidden states
// against the direct computation of tests/Support/TinyDecoder.h, cached steps against one full
// pass, and a load refused with its error.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Tensor/Ops.h"
#include "tests/Support/TinyDecoder.h"

namespace fluxtext::decodertest {

// Every hidden state of a forward pass over `input` (the embeddings, each layer, the final norm)
// within `tolerance` of the direct computation, relative to the state's largest value, and as far
// again as rounding x to int8 moves the computation where the weights are packed (their products
// may round it); the last is the pass's last hidden state.
template <typename Output>
void expectReferenceStates(const Output& out, const tiny::Spec& s, const tiny::Weights& w, const tensor::Array& input,
                           float tolerance) {
  const auto rotate = [&](const tensor::Array& x) { return tiny::ropeHalves(x, 0, s.ropeTheta); };
  const auto expected = tiny::referenceStates(s, w, input, tensor::Array(), rotate);
  const auto rounded = s.bits ? tiny::referenceStates(s, w, input, tensor::Array(), rotate, true) : expected;
  ASSERT_TRUE(out.hiddenStates.has_value());
  ASSERT_EQ(out.hiddenStates->size(), size_t(s.layers + 1));
  for (size_t k = 0; k < expected.size(); ++k) {
    const float scale = tensor::max(tensor::abs(expected[k])).template item<float>();
    EXPECT_LT(tiny::maxAbsDiff((*out.hiddenStates)[k], expected[k]),
              tolerance * std::max(1.0f, scale) + tiny::maxAbsDiff(rounded[k], expected[k]))
        << k;
  }
  EXPECT_EQ(tiny::maxAbsDiff(out.hiddenStates->back(), out.lastHiddenState), 0.0f);
}

// The first `prompt` tokens in one step and the rest one at a time over the model's cache give
// what one pass over all of them gives, and the cache then holds every token.
template <typename Model>
void expectCachedStepsEqualOneFullPass(Model& model, const std::vector<int32_t>& tokens, size_t prompt,
                                       int64_t layers) {
  const tensor::Array full = model.forward(tiny::ids(tokens));
  auto cache = model.createCache();
  ASSERT_EQ(cache.size(), size_t(layers));
  std::vector<tensor::Array> steps{
      model.forward(tiny::ids(std::vector<int32_t>(tokens.begin(), tokens.begin() + ptrdiff_t(prompt))), &cache)};
  for (size_t i = prompt; i < tokens.size(); ++i) steps.push_back(model.forward(tiny::ids({tokens[i]}), &cache));
  EXPECT_EQ(cache[0].offset(), int64_t(tokens.size()));
  EXPECT_LT(tiny::maxAbsDiff(tensor::concatenate(steps, 1), full), 1e-3f);
}

// `load` fails with an `Error` of `kind` that says `what`; `failure` tells a load that went through.
template <typename Error, typename Load>
void expectRefused(const Load& load, typename Error::Kind kind, const char* what, const char* failure) {
  try {
    load();
    ADD_FAILURE() << failure;
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_STREQ(e.what(), what);
  }
}

}  // namespace fluxtext::decodertest
