#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace flux2 {

// Sampling settings that come with a LoRA adapter.
struct SchedulerOverrides {
  std::optional<std::vector<float>> customSigmas;
  std::optional<int64_t> numSteps;
  std::optional<float> guidance;

  // An empty sigma list counts as present.
  bool hasOverrides() const { return customSigmas || numSteps || guidance; }
  bool operator==(const SchedulerOverrides&) const = default;
};

// Which adapter file to use and how strongly; also a small JSON document.
struct LoRAConfig {
  LoRAConfig(std::string filePath, std::optional<float> scale = std::nullopt,
             std::optional<std::string> activationKeyword = std::nullopt,
             std::optional<SchedulerOverrides> schedulerOverrides = std::nullopt)
      : filePath(std::move(filePath)),
        scale(scale),
        activationKeyword(std::move(activationKeyword)),
        schedulerOverrides(std::move(schedulerOverrides)) {}

  std::string filePath;
  std::optional<float> scale;  // absent means 1.0
  std::optional<std::string> activationKeyword;
  std::optional<SchedulerOverrides> schedulerOverrides;

  // The file name without its last extension ("/loras/style.final.safetensors" -> "style.final").
  std::string name() const;
  float effectiveScale() const { return scale.value_or(1.0f); }

  // Throws fluxtext::DecodingError for an unreadable file, text that is not JSON, a missing or
  // null "filePath", or a value of the wrong kind (a fractional "numSteps", a number beyond a
  // 32-bit float, a sigma that is not a number).
  static LoRAConfig load(const std::string& path);
  // Pretty-printed with sorted keys; absent fields are left out. Throws std::invalid_argument
  // for a scale, guidance or sigma that is not finite (before writing anything) and
  // std::filesystem::filesystem_error when the file cannot be written.
  void save(const std::string& path) const;
};

}  // namespace flux2
