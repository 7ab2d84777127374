#pragma once
// Included first in every kernel source, which the build compiles once per instruction-set level
// (cmake/SvLevels.cmake) with that level's target options, SV_LEVEL naming the level's namespace.
//
// Inline functions and template instantiations are emitted in every object that uses them and the
// linker keeps one copy for the whole program: a copy compiled for AVX-512 could be the one that
// the rest of the build (compiled for AVX2) calls, and crash there. So everything a kernel source
// shares with other objects is included here first, compiled for the lowest level (x86-64-v3, the
// build's target) whatever the level: the standard library, oneDNN, OpenMP and the array library's
// public headers. The level's own code (the kernel sources and the backend's internal headers)
// lives in namespace tensor::backend::SV_LEVEL, so its symbols never meet another level's.
// A kernel source must not include another standard header than these (add it here), and must not
// define namespace-scope objects that need a constructor: that code runs at start-up, on every
// processor, compiled for the level (use a function-local static). The build's tests check both.
#if !defined(SV_LEVEL) || !defined(SV_LEVEL_INDEX)
#error "Tensor/Backend kernel headers are for the kernel sources compiled per level (cmake/SvLevels.cmake)"
#endif

#pragma GCC push_options
#pragma GCC target("arch=x86-64-v3")
#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dnnl.hpp>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "Tensor/Backend/Dispatch.h"
#include "Tensor/Backend/Dnnl.h"
#include "Tensor/Backend/KernelTable.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/Processor.h"
#include "Tensor/Anatomy.h"
#include "Tensor/Dtype.h"
#include "Tensor/Ops.h"
#if defined(SV_LEVEL_TESTS)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#endif
#pragma GCC pop_options

// The intrinsics are static always-inline functions: they take the level's target, as they must.
#include "Tensor/Backend/Simd.h"

namespace tensor::backend::SV_LEVEL {
// This source's level, as the dispatch names it.
inline constexpr KernelLevel kLevel = static_cast<KernelLevel>(SV_LEVEL_INDEX);
namespace detail {
// The helpers every level shares (the oneDNN engine, streams and scratch) stay reachable as
// detail::… from the level's own detail namespace.
using namespace ::tensor::backend::detail;
}  // namespace detail
}  // namespace tensor::backend::SV_LEVEL
