#pragma once

#include <string>

#include "Flux2Core/Utils/Flux2Error.h"

namespace flux2 {

// The cases of reading a LoRA adapter: each makes a Flux2Error of its kind with the detail it names.
struct LoRALoaderError {
  static Flux2Error fileNotFound(const std::string& path) {
    return make(Flux2Error::Kind::loraFileNotFound, path, "LoRA file not found: ");
  }
  static Flux2Error invalidFormat(const std::string& detail) {
    return make(Flux2Error::Kind::invalidFormat, detail, "Invalid LoRA format: ");
  }
  static Flux2Error incompatibleModel(const std::string& detail) {
    return make(Flux2Error::Kind::incompatibleModel, detail, "Incompatible model: ");
  }
  static Flux2Error missingWeights(const std::string& layer) {
    return make(Flux2Error::Kind::missingWeights, layer, "Missing LoRA weights for layer: ");
  }

 private:
  static Flux2Error make(Flux2Error::Kind kind, const std::string& detail, const char* lead) {
    Flux2Error::Values values;
    values.detail = detail;
    return {kind, lead + detail, std::move(values)};
  }
};

}  // namespace flux2
