/*
 * Joins the dimensions with commas inside square brackets; a shape without dimensions gives "[]".
 */
#include "Flux2Core/Transformer/ShapeText.h"

namespace flux2 {

std::string shapeText(const tensor::Shape& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace flux2
