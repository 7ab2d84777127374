#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tensor/Array.h"

namespace flux2 {

// What a loaded LoRA adapter holds and which model it was trained for.
struct LoRAInfo {
  class TargetModel {
   public:
    enum Value { klein4B, klein9B, dev, unknown };
    constexpr TargetModel(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }
    // Exact, case-sensitive match of "klein-4b", "klein-9b", "dev", "unknown".
    static std::optional<TargetModel> fromRawValue(const std::string& raw);
    std::string rawValue() const;

   private:
    Value value_;
  };

  int64_t numLayers = 0;
  int64_t rank = 0;
  int64_t numParameters = 0;
  TargetModel targetModel = TargetModel::unknown;

  // The parameters at 4 bytes each, in MiB.
  float memorySizeMB() const;
};

// One array; copies share it.
struct MLXArrayWrapper {
  MLXArrayWrapper() = default;
  explicit MLXArrayWrapper(tensor::Array a) : array(std::move(a)) {}
  std::vector<int64_t> shape() const { return array.shape(); }
  tensor::Array array;
};

// The two low-rank matrices of one adapted layer: loraA [rank, in], loraB [out, rank].
struct LoRAWeightPair {
  MLXArrayWrapper loraA;
  MLXArrayWrapper loraB;
  int64_t rank() const { return loraA.array.shape(0); }
};

}  // namespace flux2
