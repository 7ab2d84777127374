#pragma once
// The token sampler of the talker: suppression of a token range, repetition penalty, temperature,
// top-k and top-p cuts, the end-token restore and a Gumbel-max draw from the library's global
// random generator (seeding it makes a synthesis repeatable). Masked logits get −1e9, never −∞.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Tensor/Array.h"

namespace qwen3tts {

struct SamplingConfig {
  float temperature = 0.9f;
  int64_t topK = 50;
  float topP = 1.0f;
  float minP = 0.0f;
  float repetitionPenalty = 1.05f;
  int64_t maxTokens = 4096;
  float eosLogitBias = 0.0f;

  SamplingConfig() = default;
  SamplingConfig(float temperature, int64_t topK, float topP, float repetitionPenalty, int64_t maxTokens,
                 float eosLogitBias)
      : temperature(temperature),
        topK(topK),
        topP(topP),
        repetitionPenalty(repetitionPenalty),
        maxTokens(maxTokens),
        eosLogitBias(eosLogitBias) {}
  static SamplingConfig defaultConfig() { return {}; }
  static SamplingConfig greedy() { return {0.0f, 1, 1.0f, 1.05f, 4096, 0.0f}; }
  bool operator==(const SamplingConfig&) const = default;
};

using TokenRange = std::pair<int64_t, int64_t>;  // [lower, upper)

struct Sampler {
  // One sequence; the token read back to the host.
  static int32_t sampleToken(const tensor::Array& logits, const SamplingConfig& config,
                             const std::vector<int32_t>& generatedTokens,
                             const std::optional<TokenRange>& suppressRange = std::nullopt,
                             const std::optional<int64_t>& eosTokenId = std::nullopt);
  // Rows [B, 1, V] or [B, V]; finished rows get padToken. int32 [B], not evaluated.
  static tensor::Array sampleTokensBatch(const tensor::Array& logits, const SamplingConfig& config,
                                         const tensor::Array& finishedMask, int32_t padToken,
                                         const std::optional<TokenRange>& suppressRange = std::nullopt,
                                         const std::optional<int64_t>& eosTokenId = std::nullopt);
  // Temperature and top-k only; int32 scalar, not evaluated.
  static tensor::Array sampleTokenLazy(const tensor::Array& logits, const SamplingConfig& config);

  // The steps on [B, V] float32 logits, shared by both samplers (exposed for tests).
  static tensor::Array suppress(const tensor::Array& logits, const std::optional<TokenRange>& range,
                                const std::optional<int64_t>& eosTokenId);
  static tensor::Array topK(const tensor::Array& logits, int64_t k);
  static tensor::Array topP(const tensor::Array& logits, float p);
};

}  // namespace qwen3tts
