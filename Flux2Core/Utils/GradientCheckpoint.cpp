/*
 * Wraps functions with tensor::checkpoint; the single-array form packs its argument and result
 * into one-element lists and goes through the list form.
 */
#include "Flux2Core/Utils/GradientCheckpoint.h"

#include "Tensor/Transforms.h"

namespace flux2 {

ArrayListFunction checkpoint(ArrayListFunction fn) { return tensor::checkpoint(std::move(fn)); }

ArrayFunction1 checkpoint(ArrayFunction1 fn) {
  ArrayListFunction list = flux2::checkpoint([fn = std::move(fn)](const std::vector<tensor::Array>& in) {
    // Calling front() on an empty list is undefined, and a null result is stopped here before it
    // enters the output list.
    if (in.empty()) throw tensor::TensorError("checkpoint: the single-array form got no input");
    tensor::Array out = fn(in.front());
    if (out.isNull()) throw tensor::TensorError("checkpoint: the single-array form returned no array");
    return std::vector<tensor::Array>{out};
  });
  return [list](const tensor::Array& x) {
    std::vector<tensor::Array> out = list({x});
    if (out.empty()) throw tensor::TensorError("checkpoint: the single-array form returned no array");
    return out.front();
  };
}

}  // namespace flux2
