#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fluxtext {

// How a text generator picks its tokens. A negative token budget or repetition window counts as 0.
struct GenerateParameters {
  int64_t maxTokens = 2048;
  float temperature = 0.7f;        // 0: the most likely token
  float topP = 0.9f;               // nucleus threshold in (0, 1]; 1 keeps every token
  float repetitionPenalty = 1.1f;  // 1: off
  int64_t repetitionContextSize = 20;
  std::optional<uint64_t> seed;  // seeds the random generator at the start of a generation

  static constexpr int64_t maxContextLength = 131072;

  static GenerateParameters greedy() { return {2048, 0.0f, 1.0f, 1.0f, 20, std::nullopt}; }
  static GenerateParameters balanced() { return {2048, 0.7f, 0.9f, 1.1f, 20, std::nullopt}; }
  static GenerateParameters creative() { return {4096, 0.9f, 0.95f, 1.2f, 20, std::nullopt}; }
};

// What a generation produced; tokens leave out the prompt and the stop token.
struct GenerationResult {
  std::string text;
  std::vector<int32_t> tokens;
  int64_t promptTokens = 0;
  int64_t generatedTokens = 0;
  double totalTime = 0;  // seconds, from before tokenization to the last callback
  double tokensPerSecond = 0;

  // "Prompt: N tokens\nGenerated: N tokens\nSpeed: %.1f tokens/s\nTime: %.2fs"
  std::string summary() const;
};

// Receives a piece of decoded text; answers whether generation should go on.
using TokenCallback = std::function<bool(const std::string&)>;

}  // namespace fluxtext
