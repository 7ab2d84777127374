#pragma once

#include <exception>
#include <string>

namespace flux2 {

// Failures of reading a LoRA adapter. what() is the message.
class LoRALoaderError : public std::exception {
 public:
  enum class Kind { fileNotFound, invalidFormat, incompatibleModel, missingWeights };

  static LoRALoaderError fileNotFound(const std::string& path) {
    return {Kind::fileNotFound, path, "LoRA file not found: "};
  }
  static LoRALoaderError invalidFormat(const std::string& detail) {
    return {Kind::invalidFormat, detail, "Invalid LoRA format: "};
  }
  static LoRALoaderError incompatibleModel(const std::string& detail) {
    return {Kind::incompatibleModel, detail, "Incompatible model: "};
  }
  static LoRALoaderError missingWeights(const std::string& layer) {
    return {Kind::missingWeights, layer, "Missing LoRA weights for layer: "};
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  LoRALoaderError(Kind kind, std::string detail, const char* lead)
      : kind_(kind), detail_(std::move(detail)), message_(lead + detail_) {}
  Kind kind_;
  std::string detail_;
  std::string message_;
};

}  // namespace flux2
