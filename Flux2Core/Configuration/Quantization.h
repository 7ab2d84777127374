/*
 * Defines the two precision choices and the pair that combines them, with ready-made presets. Each
 * choice is a thin class around an enum: it converts to and from the plain enum value, and that
 * value selects the row of facts its accessors return. The pair adds memory estimates, JSON
 * conversion and comparison on top of those accessors.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace flux2 {

// Precision of the Mistral text encoder.
class MistralQuantization {
 public:
  // The numeric values index a table of facts in the source file, so reordering the cases means
  // reordering that table too.
  enum Value { bf16, mlx8bit, mlx6bit, mlx4bit };
  constexpr MistralQuantization(Value v) : value_(v) {}
  // The implicit conversion lets a choice be compared, switched on or used as an array index
  // directly; operator== of the pair below relies on it.
  constexpr operator Value() const { return value_; }

  static const std::array<MistralQuantization, 4>& allCases();
  static std::optional<MistralQuantization> fromRawValue(const std::string& raw);
  std::string rawValue() const;  // "bf16", "8bit", "6bit", "4bit"
  std::string displayName() const;
  int64_t estimatedMemoryGB() const;

 private:
  Value value_;
};

// Precision of the diffusion transformer's weights.
class TransformerQuantization {
 public:
  // This enum is unscoped while Mode is scoped, which is why both can have mxfp8, mxfp4 and nvfp4
  // in the same class.
  enum Value { bf16, qint8, int4, mxfp8, mxfp4, nvfp4 };
  // The array library's group-wise quantization modes.
  enum class Mode { affine, mxfp8, mxfp4, nvfp4 };

  constexpr TransformerQuantization(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  static const std::array<TransformerQuantization, 6>& allCases();
  static std::optional<TransformerQuantization> fromRawValue(const std::string& raw);
  std::string rawValue() const;  // the case name
  std::string displayName() const;
  int64_t bits() const;
  // 64 for the affine rows, 32 for mxfp8 and mxfp4, 16 for nvfp4.
  int64_t groupSize() const;
  Mode mode() const;
  int64_t estimatedMemoryGB() const;

 private:
  Value value_;
};

// The pair of precisions a FLUX.2 pipeline runs with.
struct Flux2QuantizationConfig {
  MistralQuantization textEncoder;
  TransformerQuantization transformer;

  // The presets are declared here and defined after the class, because the type is still
  // incomplete inside its own body.
  static const Flux2QuantizationConfig highQuality;
  static const Flux2QuantizationConfig balanced;
  static const Flux2QuantizationConfig memoryEfficient;
  static const Flux2QuantizationConfig minimal;
  static const Flux2QuantizationConfig ultraMinimal;
  static const Flux2QuantizationConfig defaultConfig;  // "default"

  int64_t estimatedTotalMemoryGB() const;
  // Each phase counts one model plus a fixed extra. With bf16 text and int4 transformer the phases
  // give 48 + 1 = 49 and 16 + 8 = 24, while the total gives max(48, 16) + 8 = 56.
  int64_t textEncodingPhaseMemoryGB() const { return textEncoder.estimatedMemoryGB() + 1; }
  int64_t imageGenerationPhaseMemoryGB() const { return transformer.estimatedMemoryGB() + 8; }

  // Both keys required, values the raw texts; throws fluxtext::DecodingError otherwise.
  static Flux2QuantizationConfig fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
  std::string description() const;

  bool operator==(const Flux2QuantizationConfig& o) const {
    return textEncoder == o.textEncoder && transformer == o.transformer;
  }
};

// Being inline, these definitions may sit in a header that several sources include. The constexpr
// constructors make them constant-initialized, so other static initializers can read them.
inline const Flux2QuantizationConfig Flux2QuantizationConfig::highQuality{MistralQuantization::bf16,
                                                                          TransformerQuantization::bf16};
inline const Flux2QuantizationConfig Flux2QuantizationConfig::balanced{MistralQuantization::mlx8bit,
                                                                       TransformerQuantization::qint8};
inline const Flux2QuantizationConfig Flux2QuantizationConfig::memoryEfficient{MistralQuantization::mlx4bit,
                                                                              TransformerQuantization::qint8};
inline const Flux2QuantizationConfig Flux2QuantizationConfig::minimal{MistralQuantization::mlx4bit,
                                                                      TransformerQuantization::qint8};
inline const Flux2QuantizationConfig Flux2QuantizationConfig::ultraMinimal{MistralQuantization::mlx4bit,
                                                                           TransformerQuantization::int4};
inline const Flux2QuantizationConfig Flux2QuantizationConfig::defaultConfig{MistralQuantization::mlx8bit,
                                                                            TransformerQuantization::qint8};

}  // namespace flux2
