/*
 * Calls isaName and compares its result with a fixed string.
 */
#include <gtest/gtest.h>

#include "Tensor/Backend/Kernels.h"

TEST(BackendSmoke, ReportsIsa) { EXPECT_NE(std::string(tensor::backend::isaName()), ""); }
