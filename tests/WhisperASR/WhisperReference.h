#pragma once
// Whisper computed directly in double precision from a checkpoint's own tensors and layouts
// (convolutions [out, in, kernel], linear weights [out, in]): the yardstick the networks are
// checked against. Plain loops, no shared code with the networks.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/WhisperASR/TinyWhisper.h"

namespace testwhisper {

// Row-major matrices.
using Rows = std::vector<double>;

class WhisperReference {
 public:
  explicit WhisperReference(const TinyCheckpoint& checkpoint);

  // Log-mel of 16 kHz samples: [bins, samples / 160], with the Slaney filters computed here.
  static Rows logMel(const std::vector<double>& samples, int64_t bins);
  static Rows slaneyFilters(int64_t bins);  // [bins, 201]

  // mel [bins, frames] -> encoded [frames / 2, d].
  Rows encode(const Rows& mel, int64_t frames) const;
  // Cross-attention keys and values of decoder layer l: [frames, d] each.
  Rows crossKeys(int64_t layer, const Rows& encoded) const;
  Rows crossValues(int64_t layer, const Rows& encoded) const;

  struct Pass {
    Rows logits;                     // [tokens, vocabulary]
    std::vector<Rows> keys, values;  // per layer [tokens, d]: the self-attention's
  };
  // One causal pass over the tokens; cross[2 l] and cross[2 l + 1] are layer l's keys and values
  // over `frames` frames.
  Pass decode(const std::vector<int64_t>& tokens, const std::vector<Rows>& cross, int64_t frames) const;

  int64_t d, heads, ffn, mels, vocab, encoderLayers, decoderLayers;

 private:
  const Rows& w(const std::string& name) const;
  Rows linear(const Rows& x, int64_t n, const std::string& prefix, int64_t in, int64_t out, bool bias = true) const;
  Rows norm(const Rows& x, int64_t n, const std::string& prefix) const;
  Rows attention(const Rows& q, int64_t nq, const Rows& k, const Rows& v, int64_t nk, bool causal) const;
  std::map<std::string, Rows> weights_;
};

}  // namespace testwhisper
