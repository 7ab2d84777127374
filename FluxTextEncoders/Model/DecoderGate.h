#pragma once

#include "Tensor/Transforms.h"

namespace fluxtext {

// silu(gate) · up as one compiled function; each decoder family keeps its own instance.
tensor::ArrayFunction makeCompiledGate();

}  // namespace fluxtext
