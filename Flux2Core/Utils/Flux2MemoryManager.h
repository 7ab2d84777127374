#pragma once

#include <cstdint>
#include <string>

#include "Flux2Core/Configuration/Quantization.h"
#include "Platform/System/ProcessInfo.h"

namespace flux2 {

// The outcome of a memory check; the caller decides what to do with it.
class MemoryCheckResult {
 public:
  enum class Kind { insufficientMemory, warning, ok };

  static MemoryCheckResult insufficientMemory(int64_t requiredGB, int64_t availableGB, std::string suggestion) {
    return MemoryCheckResult(Kind::insufficientMemory, requiredGB, availableGB, std::move(suggestion));
  }
  static MemoryCheckResult warning(std::string message) {
    return MemoryCheckResult(Kind::warning, 0, 0, std::move(message));
  }
  static MemoryCheckResult ok() { return MemoryCheckResult(Kind::ok, 0, 0, {}); }

  Kind kind() const { return kind_; }
  int64_t required() const { return required_; }
  int64_t available() const { return available_; }
  const std::string& text() const { return text_; }  // the suggestion or the warning
  bool isOk() const { return kind_ == Kind::ok; }
  std::string message() const;

 private:
  MemoryCheckResult(Kind kind, int64_t required, int64_t available, std::string text)
      : kind_(kind), required_(required), available_(available), text_(std::move(text)) {}
  Kind kind_;
  int64_t required_;
  int64_t available_;
  std::string text_;
};

// Checks, before a heavy phase, whether the machine has memory enough for the chosen
// quantizations and image size, and reports memory use. Holds no state. The machine's memory
// may be passed in; by default it is the platform's figure.
class Flux2MemoryManager {
 public:
  static Flux2MemoryManager& shared();

  uint64_t physicalMemory() const { return platform::physicalMemoryBytes(); }
  // Whole GiB minus 8, never below 0.
  static int64_t estimatedAvailableMemoryGB(uint64_t physicalMemory = platform::physicalMemoryBytes());

  MemoryCheckResult checkTextEncodingPhase(const Flux2QuantizationConfig& config,
                                           uint64_t physicalMemory = platform::physicalMemoryBytes()) const;
  MemoryCheckResult checkImageGenerationPhase(const Flux2QuantizationConfig& config,
                                              uint64_t physicalMemory = platform::physicalMemoryBytes()) const;
  MemoryCheckResult checkImageSize(int64_t width, int64_t height) const;
  bool canRun(const Flux2QuantizationConfig& config, uint64_t physicalMemory = platform::physicalMemoryBytes()) const;
  Flux2QuantizationConfig recommendedConfig(uint64_t physicalMemory = platform::physicalMemoryBytes()) const;
  int64_t optimalBatchSize(int64_t width, int64_t height, const Flux2QuantizationConfig& config) const { return 1; }

  // The array library's counters and the process's resident size, on two lines after a title.
  std::string memorySummary(uint64_t physicalMemory = platform::physicalMemoryBytes()) const;
  void logMemoryState() const;
  void clearCache() const;
  void fullCleanup() const;
  void suggestCleanup() const {}

 private:
  Flux2MemoryManager() = default;
};

}  // namespace flux2
