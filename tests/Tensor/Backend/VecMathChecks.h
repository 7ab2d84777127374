#pragma once
// The vector math checks of each kernel level (VecMathChecks.cpp, compiled once per level).
namespace tensor::backend {

#define TENSOR_VEC_MATH_CHECKS(level)                                                                   \
  namespace level {                                                                                     \
  void vecMathNarrowForms();       /* the 16-bit forms, within their bounds over the whole float range */ \
  void vecMathWholeRange();        /* the float32 functions against the C library, the same range */      \
  void vecMathSignsAndDenormals(); /* signed zeros and denormal inputs and results */                     \
  }
TENSOR_VEC_MATH_CHECKS(avx2)
TENSOR_VEC_MATH_CHECKS(avx512)
TENSOR_VEC_MATH_CHECKS(avx512_bf16)
#undef TENSOR_VEC_MATH_CHECKS

}  // namespace tensor::backend
