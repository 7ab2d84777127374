#pragma once
// Internal to the backend: the entry points of Kernels.h that every kernel level compiles a form
// of, as one table per level. Dispatch.cpp defines the entry points themselves, each a call through
// the process's table; LevelTable.cpp fills a level's table with that level's functions.
// A new entry point: its declaration in Kernels.h, its name here, its one-line call in Dispatch.cpp,
// and its definition in a kernel source inside namespace tensor::backend::SV_LEVEL.
#include "Tensor/Backend/Kernels.h"

#define TENSOR_LEVEL_KERNELS(X) \
  X(gemm)                       \
  X(convOutputSize)             \
  X(conv)                       \
  X(quantizeRows)               \
  X(dequantizeRows)             \
  X(quantizedMatmul)            \
  X(attention)                  \
  X(attentionFew)               \
  X(cachedAttention)            \
  X(rmsNorm)                    \
  X(layerNorm)                  \
  X(rope)                       \
  X(groupMoments)               \
  X(groupNormalize)             \
  X(groupNorm)                  \
  X(unaryMath)                  \
  X(softmaxRows)                \
  X(lanePrograms)               \
  X(laneProgram)                \
  X(releaseGemmPlans)           \
  X(releaseConvPlans)

namespace tensor::backend {

struct KernelTable {
#define TENSOR_KERNEL_POINTER(name) decltype(&::tensor::backend::name) name;
  TENSOR_LEVEL_KERNELS(TENSOR_KERNEL_POINTER)
#undef TENSOR_KERNEL_POINTER
};

}  // namespace tensor::backend
