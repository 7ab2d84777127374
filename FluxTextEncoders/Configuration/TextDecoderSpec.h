#pragma once

#include "Tensor/NN/DecoderBlock.h"

namespace fluxtext {

// A text decoder record's layer sizes as the decoder block takes them (the usual field names), in
// the elementwise form the language models' checkpoints were checked against.
template <typename Record>
tensor::nn::DecoderBlockSpec textDecoderSpec(const Record& c) {
  tensor::nn::DecoderBlockSpec s;
  s.hiddenSize = c.hiddenSize;
  s.numHeads = c.numAttentionHeads;
  s.numKVHeads = c.numKeyValueHeads;
  s.headDim = c.headDim;
  s.intermediateSize = c.intermediateSize;
  s.rmsNormEps = c.rmsNormEps;
  s.attentionBias = c.attentionBias;
  s.form = tensor::nn::RMSNorm::Form::elementwise;
  return s;
}

}  // namespace fluxtext
