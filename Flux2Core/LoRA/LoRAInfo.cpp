/*
 * Converts target models to and from their raw texts through one table and estimates an adapter's
 * size.
 */
#include "Flux2Core/LoRA/LoRAInfo.h"

namespace flux2 {

namespace {
// Indexed by TargetModel::Value, so the order must match the enum.
constexpr const char* kRaw[] = {"klein-4b", "klein-9b", "dev", "unknown"};
}

std::optional<LoRAInfo::TargetModel> LoRAInfo::TargetModel::fromRawValue(const std::string& raw) {
  for (int i = 0; i < 4; ++i)
    if (raw == kRaw[i]) return TargetModel(static_cast<Value>(i));
  return std::nullopt;
}

std::string LoRAInfo::TargetModel::rawValue() const { return kRaw[value_]; }

// 262144 parameters give 1.0.
float LoRAInfo::memorySizeMB() const { return static_cast<float>(static_cast<double>(numParameters * 4) / 1048576.0); }

}  // namespace flux2
