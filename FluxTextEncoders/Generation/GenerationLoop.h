#pragma once

#include <functional>
#include <string>
#include <vector>

#include "FluxTextEncoders/Generation/GenerateParameters.h"
#include "Tensor/Array.h"
#include "Tensor/NN/KVCache.h"

namespace fluxtext {

// The prefill-then-decode loop the three generators share: one pass over the prompt fills a
// key/value cache per layer, then each new token costs one single-position step.
struct GenerationLoop {
  struct Model {
    std::function<std::vector<tensor::nn::KVCache>()> createCache;
    // Logits [vocabulary] of the last of ids [1, L], the L positions appended to the caches.
    std::function<tensor::Array(const tensor::Array& ids, std::vector<tensor::nn::KVCache>* cache)> nextTokenLogits;
  };
  struct Prompt {
    std::function<std::vector<int32_t>()> tokenize;
    std::function<bool(int32_t)> isStop;
    // Text of ids; streamed pieces and the final text both come from it.
    std::function<std::string(const std::vector<int32_t>&)> decode;
    int64_t repetitionWindow = 20;
    bool profiled = false;  // report the phases to the profiler
  };

  // Streams pieces of 10 tokens to `onToken` when given, stopping when it answers false. A
  // character whose bytes span two pieces arrives whole in the later piece.
  static GenerationResult run(const Model& model, const Prompt& prompt, const GenerateParameters& parameters,
                              const TokenCallback& onToken);
};

}  // namespace fluxtext
