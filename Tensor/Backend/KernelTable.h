#pragma once
// Internal to the backend: the entry points of Kernels.h that every kernel level compiles a form
// of, as one table per level. Dispatch.cpp defines the entry points themselves, each a call through
// the process's table; LevelTable.cpp fills a level's table with that level's functions.
// A new entry point: its declaration in Kernels.h, its name here, its one-line call in Dispatch.cpp,
// and its definition in a kernel source inside namespace tensor::backend::SV_LEVEL.
// Beside them, each level's form of the few-row kernels (RowForms), which the kernels of a wider
// level call through the table Dispatch.h's rowForm picks for them.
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

// A level's forms of the products of one to kFewRows rows, which are bound by reading the weight.
// integerRows: affine 8- and 4-bit x.Wᵀ with x rounded to int8 (false, having written nothing,
// when x holds a value that is not finite); quantizedRows: every format and orientation in floats;
// denseRows: gemm's contract for bfloat16 and float16 operands.
struct RowForms {
  bool (*integerRows)(const QuantSpec& q, Dtype dtype, int64_t M, int64_t N, int64_t K, const void* x,
                      const uint32_t* packed, const void* scales, const void* biases, void* out);
  void (*quantizedRows)(const QuantSpec& q, Dtype dtype, bool transpose, int64_t M, int64_t N, int64_t K, const void* x,
                        const uint32_t* packed, const void* scales, const void* biases, void* out);
  void (*denseRows)(const GemmDesc& d, const void* A, const void* B, void* C, const void* bias);
};

struct KernelTable {
#define TENSOR_KERNEL_POINTER(name) decltype(&::tensor::backend::name) name;
  TENSOR_LEVEL_KERNELS(TENSOR_KERNEL_POINTER)
#undef TENSOR_KERNEL_POINTER
  RowForms rows;
};

}  // namespace tensor::backend
