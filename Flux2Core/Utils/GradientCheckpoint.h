#pragma once
// Gradient checkpointing for training: the wrapped function computes the same values, but when
// gradients are taken its forward pass is run again during the backward pass instead of keeping its
// intermediate arrays, so only its inputs and outputs stay alive.
#include <functional>
#include <vector>

#include "Tensor/Array.h"

namespace flux2 {

using ArrayListFunction = std::function<std::vector<tensor::Array>(const std::vector<tensor::Array>&)>;
using ArrayFunction1 = std::function<tensor::Array(const tensor::Array&)>;

// The function must receive every array its result depends on through its argument list: arrays it
// reaches otherwise are treated as constants and get no gradient.
ArrayListFunction checkpoint(ArrayListFunction fn);
// One array in, one array out (the list form over one-element lists); fn must return an array.
ArrayFunction1 checkpoint(ArrayFunction1 fn);

}  // namespace flux2
