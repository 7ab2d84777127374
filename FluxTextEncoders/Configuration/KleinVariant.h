/*
 * Two-value wrapper that converts implicitly to and from its enum, so it works in switches and
 * comparisons, and maps to short text names.
 */
#pragma once

#include <optional>
#include <string>

namespace fluxtext {

// The FLUX.2 klein model sizes a text encoder serves.
class KleinVariant {
 public:
  enum Value { klein4B, klein9B };
  constexpr KleinVariant(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  std::string rawValue() const { return value_ == klein4B ? "4b" : "9b"; }
  // The match is exact: "4B" or an empty string gives nullopt.
  static std::optional<KleinVariant> fromRawValue(const std::string& raw) {
    if (raw == "4b") return KleinVariant(klein4B);
    if (raw == "9b") return KleinVariant(klein9B);
    return std::nullopt;
  }

 private:
  Value value_;
};

}  // namespace fluxtext
