/*
 * Compares the memory estimates of a Flux2QuantizationConfig with what the machine can spare and
 * reports whether a phase fits. The phase checks and canRun turn physical bytes into a spare
 * figure through estimatedAvailableMemoryGB and compare whole GB, while the image size check looks
 * at pixels alone. Results are returned as values and nothing is kept between calls, so the checks
 * may run in any order.
 */
#include "Flux2Core/Utils/Flux2MemoryManager.h"

#include "Flux2Core/Configuration/ModelRegistry.h"

namespace flux2 {

std::string MemoryCheckResult::message() const {
  switch (kind_) {
    case Kind::insufficientMemory:
      return "Insufficient memory: need ~" + std::to_string(required_) + "GB, have ~" + std::to_string(available_) +
             "GB. " + text_;
    case Kind::warning:
      return "Warning: " + text_;
    case Kind::ok:
      return "Memory check passed";
  }
  return "";
}

Flux2MemoryManager& Flux2MemoryManager::shared() {
  static Flux2MemoryManager* manager = new Flux2MemoryManager();
  return *manager;
}

// The shift drops any fraction of a GiB before 8 is held back: 16.9 GiB counts as 16 and leaves 8,
// while both 7 and 8 GiB leave 0.
int64_t Flux2MemoryManager::estimatedAvailableMemoryGB(uint64_t physicalMemory) {
  int64_t gb = static_cast<int64_t>(physicalMemory >> 30);
  return gb < 8 ? 0 : gb - 8;
}

MemoryCheckResult Flux2MemoryManager::checkTextEncodingPhase(const Flux2QuantizationConfig& config,
                                                             uint64_t physicalMemory) const {
  int64_t available = estimatedAvailableMemoryGB(physicalMemory);
  int64_t required = config.textEncodingPhaseMemoryGB();
  if (available >= required) return MemoryCheckResult::ok();
  return MemoryCheckResult::insufficientMemory(required, available,
                                               "Use a lower text encoder quantization (4-bit instead of 8-bit)");
}

MemoryCheckResult Flux2MemoryManager::checkImageGenerationPhase(const Flux2QuantizationConfig& config,
                                                                uint64_t physicalMemory) const {
  int64_t available = estimatedAvailableMemoryGB(physicalMemory);
  int64_t required = config.imageGenerationPhaseMemoryGB();
  if (available >= required) return MemoryCheckResult::ok();
  return MemoryCheckResult::insufficientMemory(required, available,
                                               "Use qint8 transformer quantization or reduce image size");
}

MemoryCheckResult Flux2MemoryManager::checkImageSize(int64_t width, int64_t height) const {
  int64_t pixels = 0;
  // A product that overflows int64_t counts as too large instead of being judged by its wrapped
  // value. The limit itself passes: 2048x2048 is exactly 4194304, while 2048x2049 gives the
  // warning.
  bool overflow = __builtin_mul_overflow(width, height, &pixels);
  if (!overflow && pixels <= 4194304) return MemoryCheckResult::ok();
  return MemoryCheckResult::warning("Large image size may cause memory pressure");
}

bool Flux2MemoryManager::canRun(const Flux2QuantizationConfig& config, uint64_t physicalMemory) const {
  // Under 8 GiB the spare figure is clamped to 0, which would still satisfy an estimate of 0, so
  // such machines are refused first.
  if (physicalMemory < (8ull << 30)) return false;
  return estimatedAvailableMemoryGB(physicalMemory) >= config.estimatedTotalMemoryGB();
}

Flux2QuantizationConfig Flux2MemoryManager::recommendedConfig(uint64_t physicalMemory) const {
  return ModelRegistry::recommendedConfig(ModelRegistry::systemRAMGB(physicalMemory));
}

}  // namespace flux2
