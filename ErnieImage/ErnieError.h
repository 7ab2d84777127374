#pragma once
// The one error type of the ERNIE image pipeline; its description is what a failed request shows.
#include <stdexcept>
#include <string>

namespace ernie {

class ErnieError : public std::runtime_error {
 public:
  enum class Kind { missing, badWeights, cancelled, nonFinite };

  static ErnieError missing(const std::string& what) { return ErnieError(Kind::missing, what); }
  static ErnieError badWeights(const std::string& what) { return ErnieError(Kind::badWeights, what); }
  static ErnieError cancelled() { return ErnieError(Kind::cancelled, ""); }
  // Latents with a NaN or an infinity after the steps (a broken weight, say).
  static ErnieError nonFinite() { return ErnieError(Kind::nonFinite, ""); }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // "missing X", "bad weights: X", "cancelled" or "the generation produced non-finite values".
  std::string description() const { return what(); }

 private:
  ErnieError(Kind kind, std::string payload)
      : std::runtime_error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}
  static std::string describe(Kind kind, const std::string& payload) {
    switch (kind) {
      case Kind::missing:
        return "missing " + payload;
      case Kind::badWeights:
        return "bad weights: " + payload;
      case Kind::cancelled:
        return "cancelled";
      case Kind::nonFinite:
        return "the generation produced non-finite values";
    }
    return "cancelled";
  }
  Kind kind_;
  std::string payload_;
};

}  // namespace ernie
