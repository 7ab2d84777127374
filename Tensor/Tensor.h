#pragma once
// The whole public surface of the array library.
#include "Tensor/Array.h"
#include "Tensor/Dtype.h"
#include "Tensor/Fast.h"
#include "Tensor/IO.h"
#include "Tensor/Memory.h"
#include "Tensor/NN/Gradients.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Quantize.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/Transforms.h"
