/*
 * Translates the configuration's quantization mode into the array library's own enumeration, one
 * case to one case.
 */
#pragma once

#include "Flux2Core/Configuration/Quantization.h"
#include "Tensor/Ops.h"

namespace flux2 {

// The array library's mode for a transformer quantization.
inline tensor::QuantizationMode quantizationMode(TransformerQuantization q) {
  switch (q.mode()) {
    case TransformerQuantization::Mode::affine:
      return tensor::QuantizationMode::Affine;
    case TransformerQuantization::Mode::mxfp8:
      return tensor::QuantizationMode::Mxfp8;
    case TransformerQuantization::Mode::mxfp4:
      return tensor::QuantizationMode::Mxfp4;
    case TransformerQuantization::Mode::nvfp4:
      return tensor::QuantizationMode::Nvfp4;
  }
  // Reached just for a value outside the four cases, which is then treated as affine.
  return tensor::QuantizationMode::Affine;
}

}  // namespace flux2
