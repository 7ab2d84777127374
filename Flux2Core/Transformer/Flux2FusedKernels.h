#pragma once

#include <optional>

#include "Tensor/Array.h"

namespace flux2 {

// The fused rotary kernel: one CPU function registered with the array library's kernel registry
// that rotates adjacent pairs of a [B, H, S, D] array without building the partner array.
struct Flux2FusedKernels {
  static constexpr const char* ropeKernelName = "flux2_apply_rope_bhsd";

  // Read once from FLUX2_DISABLE_FUSED_KERNELS ("1" disables); assignable afterwards.
  static bool disabled();
  static void setDisabled(bool value);

  // Whether the kernel can serve these ranks and element type (ignores `disabled`).
  static bool isRopeKernelAvailable(tensor::Dtype xDtype, int xNdim, int cosNdim, int sinNdim);

  // The rotated array, or none when the kernel cannot serve the call (the caller then takes the
  // plain-array path). cos and sin must be float32 [S, D] or [B, S, D].
  static std::optional<tensor::Array> applyRotaryEmb(const tensor::Array& x, const tensor::Array& cos,
                                                     const tensor::Array& sin);
};

}  // namespace flux2
