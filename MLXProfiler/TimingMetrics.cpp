/*
 * Turns the timings of a text generation or speech run into a multi-line summary or a single line.
 * Times are held in seconds and multiplied by 1000 for display, while rates and totals come from
 * the inline methods, which give 0 for a rate when its time is 0.
 */
#include "MLXProfiler/TimingMetrics.h"

#include "MLXProfiler/ReportFormatting.h"

namespace mlxprofiler {

using report::format;

// A prefill of 0.25 s over 500 tokens prints "250.0 ms (500 tokens, 2000 tok/s)". The text ends
// without a line feed.
std::string LLMMetrics::summary() const {
  return "Tokenization: " + format("%.1f", tokenizationTime * 1000) +
         " ms\nPrefill: " + format("%.1f", prefillTime * 1000) + " ms (" + std::to_string(promptTokens) + " tokens, " +
         format("%.0f", prefillTokensPerSecond()) + " tok/s)\nGeneration: " + format("%.1f", generationTime * 1000) +
         " ms (" + std::to_string(generatedTokens) + " tokens, " + format("%.1f", generationTokensPerSecond()) +
         " tok/s)\nDecoding: " + format("%.1f", decodingTime * 1000) +
         " ms\nTotal: " + format("%.1f", totalTime() * 1000) + " ms";
}

std::string LLMMetrics::compactSummary() const {
  return "Prefill: " + format("%.0f", prefillTokensPerSecond()) + " tok/s (" + std::to_string(promptTokens) +
         " tok) | Gen: " + format("%.1f", generationTokensPerSecond()) + " tok/s (" + std::to_string(generatedTokens) +
         " tok)";
}

// The real-time factor is audio length over total time: 6 s of audio made in 3 s prints 2.00x, so
// above 1 is faster than playback. Time to first token is shown but not added to the total.
std::string TTSMetrics::summary() const {
  return "Tokenization: " + format("%.1f", tokenizationTime * 1000) +
         " ms\nSemantic Gen: " + format("%.1f", semanticGenTime * 1000) + " ms (" + std::to_string(numFrames) +
         " frames, " + format("%.1f", framesPerSecond()) +
         " fr/s)\nFlow Matching: " + format("%.1f", flowMatchingTime * 1000) +
         " ms\nCodec Decode: " + format("%.1f", codecDecodeTime * 1000) +
         " ms\nTTFT: " + format("%.1f", timeToFirstToken * 1000) + " ms\nTotal: " + format("%.1f", totalTime() * 1000) +
         " ms\nAudio: " + format("%.2f", audioDurationSeconds) + "s | RT factor: " + format("%.2f", realtimeFactor()) +
         "x";
}

std::string TTSMetrics::compactSummary() const {
  return "Semantic: " + format("%.1f", framesPerSecond()) + " fr/s (" + std::to_string(numFrames) +
         " fr) | RT: " + format("%.2f", realtimeFactor()) + "x | TTFT: " + format("%.0f", timeToFirstToken * 1000) +
         "ms";
}

}  // namespace mlxprofiler
