#include "Flux2Core/Utils/Flux2Error.h"

namespace flux2 {

namespace {

std::string describe(Flux2Error::Kind kind, const std::string& detail, int64_t required, int64_t available) {
  using Kind = Flux2Error::Kind;
  switch (kind) {
    case Kind::modelNotLoaded:
      return "Model component not loaded: " + detail;
    case Kind::invalidConfiguration:
      return "Invalid configuration: " + detail;
    case Kind::insufficientMemory:
      // Decimal gigabytes, truncated toward zero.
      return "Insufficient memory: required " + std::to_string(required / 1000000000) + "GB, available " +
             std::to_string(available / 1000000000) + "GB";
    case Kind::weightLoadingFailed:
      return "Failed to load weights: " + detail;
    case Kind::imageProcessingFailed:
      return "Image processing failed: " + detail;
    case Kind::generationFailed:
      return "Generation failed: " + detail;
    case Kind::generationCancelled:
      return "Generation was cancelled";
  }
  return {};
}

}  // namespace

Flux2Error::Flux2Error(Kind kind, std::string detail, int64_t required, int64_t available)
    : kind_(kind),
      detail_(std::move(detail)),
      required_(required),
      available_(available),
      description_(describe(kind_, detail_, required_, available_)) {}

Flux2Error Flux2Error::modelNotLoaded(std::string what) {
  return Flux2Error(Kind::modelNotLoaded, std::move(what), 0, 0);
}
Flux2Error Flux2Error::invalidConfiguration(std::string what) {
  return Flux2Error(Kind::invalidConfiguration, std::move(what), 0, 0);
}
Flux2Error Flux2Error::insufficientMemory(int64_t required, int64_t available) {
  return Flux2Error(Kind::insufficientMemory, {}, required, available);
}
Flux2Error Flux2Error::weightLoadingFailed(std::string what) {
  return Flux2Error(Kind::weightLoadingFailed, std::move(what), 0, 0);
}
Flux2Error Flux2Error::imageProcessingFailed(std::string what) {
  return Flux2Error(Kind::imageProcessingFailed, std::move(what), 0, 0);
}
Flux2Error Flux2Error::generationFailed(std::string what) {
  return Flux2Error(Kind::generationFailed, std::move(what), 0, 0);
}
Flux2Error Flux2Error::generationCancelled() { return Flux2Error(Kind::generationCancelled, {}, 0, 0); }

const char* Flux2Error::caseName(Kind kind) {
  switch (kind) {
    case Kind::modelNotLoaded:
      return "modelNotLoaded";
    case Kind::invalidConfiguration:
      return "invalidConfiguration";
    case Kind::insufficientMemory:
      return "insufficientMemory";
    case Kind::weightLoadingFailed:
      return "weightLoadingFailed";
    case Kind::imageProcessingFailed:
      return "imageProcessingFailed";
    case Kind::generationFailed:
      return "generationFailed";
    case Kind::generationCancelled:
      return "generationCancelled";
  }
  return "";
}

std::string Flux2Error::caseText() const {
  std::string name = caseName(kind_);
  switch (kind_) {
    case Kind::generationCancelled:
      return name;
    case Kind::insufficientMemory:
      return name + "(required: " + std::to_string(required_) + ", available: " + std::to_string(available_) + ")";
    default:
      return name + "(" + quotedErrorValue(detail_) + ")";
  }
}

std::string quotedErrorValue(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace flux2
