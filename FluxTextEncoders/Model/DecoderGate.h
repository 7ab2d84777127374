#pragma once

#include "Tensor/Transforms.h"

namespace fluxtext {

// silu(gate) · up as one compiled function (traced once per input shape).
tensor::ArrayFunction makeCompiledGate();

}  // namespace fluxtext
