#pragma once

#include <string>

#include "Tensor/Array.h"

namespace flux2 {

// "[1, 4096, 3072]": how the diagnostics print an array's shape.
std::string shapeText(const tensor::Shape& shape);
inline std::string shapeText(const tensor::Array& a) { return shapeText(a.shape()); }

}  // namespace flux2
