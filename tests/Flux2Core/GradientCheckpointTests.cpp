// The library's checkpoint wrappers: list and single-array forms keep values and gradients.
#include <gtest/gtest.h>

#include "Flux2Core/Utils/GradientCheckpoint.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace flux2 {
namespace {

using tensor::Array;

TEST(GradientCheckpoint, ListAndSingleFormsKeepValuesAndGradients) {
  const Array x = Array::fromVector(std::vector<float>{0.5f, -1.0f, 2.0f}, {3});
  auto f = [](const Array& a) { return tensor::multiply(tensor::sin(a), a); };
  // The wrapper may alter how the gradient is computed but not the values, so the forward results
  // are compared exactly, without a tolerance.
  ArrayFunction1 single = flux2::checkpoint(ArrayFunction1(f));
  EXPECT_EQ(single(x).toVector<float>(), f(x).toVector<float>());
  auto loss = [](const ArrayFunction1& g) {
    // The sum turns the three-element output into the single value that grad differentiates. The
    // returned lambda holds g by copy because it outlives the call that made it.
    return [g](const std::vector<Array>& in) { return std::vector<Array>{tensor::sum(g(in[0]))}; };
  };
  auto plain = tensor::grad(loss(f))({x})[0].toVector<float>();
  auto wrapped = tensor::grad(loss(single))({x})[0].toVector<float>();
  EXPECT_EQ(wrapped, plain);

  ArrayListFunction list = flux2::checkpoint(
      ArrayListFunction([](const std::vector<Array>& in) { return std::vector<Array>{tensor::add(in[0], in[1])}; }));
  EXPECT_EQ(list({x, x})[0].toVector<float>(), tensor::add(x, x).toVector<float>());
  // An empty result list passes through the list form unchanged.
  EXPECT_TRUE(flux2::checkpoint(ArrayListFunction([](const std::vector<Array>&) { return std::vector<Array>{}; }))({x})
                  .empty());
  // The single form has to hand back one array, so a null result raises TensorError.
  EXPECT_THROW(flux2::checkpoint(ArrayFunction1([](const Array&) { return Array(); }))(x), tensor::TensorError);
}

}  // namespace
}  // namespace flux2
