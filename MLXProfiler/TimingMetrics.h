#pragma once

#include <cstdint>
#include <string>

namespace mlxprofiler {

// The timings of one text generation, in seconds, with the prompt and generated token counts.
struct LLMMetrics {
  double tokenizationTime = 0;
  double prefillTime = 0;
  double generationTime = 0;
  double decodingTime = 0;
  int64_t promptTokens = 0;
  int64_t generatedTokens = 0;

  // Decoding time is not part of the total.
  double totalTime() const { return tokenizationTime + prefillTime + generationTime; }
  double prefillTokensPerSecond() const { return prefillTime > 0 ? double(promptTokens) / prefillTime : 0; }
  double generationTokensPerSecond() const { return generationTime > 0 ? double(generatedTokens) / generationTime : 0; }
  std::string summary() const;
  std::string compactSummary() const;
};

// The timings of one speech synthesis, in seconds.
struct TTSMetrics {
  double tokenizationTime = 0;
  double semanticGenTime = 0;
  double flowMatchingTime = 0;
  double codecDecodeTime = 0;
  double timeToFirstToken = 0;
  int64_t numFrames = 0;
  double audioDurationSeconds = 0;

  double totalTime() const { return tokenizationTime + semanticGenTime + flowMatchingTime + codecDecodeTime; }
  double realtimeFactor() const { return totalTime() > 0 ? audioDurationSeconds / totalTime() : 0; }
  double framesPerSecond() const { return semanticGenTime > 0 ? double(numFrames) / semanticGenTime : 0; }
  std::string summary() const;
  std::string compactSummary() const;
};

}  // namespace mlxprofiler
