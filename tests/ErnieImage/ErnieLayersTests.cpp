// The possibly quantized layers against their direct computation.
#include "ErnieImage/ErnieLayers.h"
#include "tests/ErnieImage/ErnieTestSupport.h"
#include "tests/Support/Int8Rounding.h"

namespace ernie {
namespace {

using tensor::Array;

// Each case builds one layer from the same w of 12 outputs by 128 inputs and compares it with a
// plain matmul; zero bits selects the unquantized layer.
TEST(ErnieLayers, LinearMatchesDirectProduct) {
  struct Case {
    int bits, group;
    bool bias;
  };
  for (const Case c :
       {Case{0, 0, false}, Case{0, 0, true}, Case{4, 64, true}, Case{8, 32, false}, Case{3, 128, true}}) {
    Array w = testing::randomArray({12, 128}, 1);
    Array x = testing::randomArray({2, 3, 128}, 2);
    Array b = testing::randomArray({12}, 3);
    ErnieLinear layer;
    Array dense = w;
    if (c.bits) {
      tensor::QuantizedWeight q = tensor::quantize(w, c.group, c.bits);
      layer = ErnieLinear(tensor::nn::QuantizedLinear::fromPacked(q.weight, q.scales, q.biases, c.bias ? b : Array(),
                                                                  c.group, c.bits));
      // A quantized layer holds rounded weights, so the reference product uses the dequantized
      // matrix; with w itself, the rounding of the weights would count as an error of the layer.
      dense = tensor::dequantize(q.weight, q.scales, q.biases, c.group, c.bits);
    } else {
      layer = ErnieLinear(tensor::nn::Linear::fromWeights(w, c.bias ? b : Array()));
    }
    // The weight is stored as outputs by inputs, hence the transpose: {2, 3, 128} times {128, 12}
    // gives {2, 3, 12}.
    Array expected = tensor::matmul(x, tensor::transpose(dense));
    if (c.bias) expected = tensor::add(expected, b);
    Array got = layer(x);
    EXPECT_EQ(got.shape(), (tensor::Shape{2, 3, 12}));
    if (c.bits) {
      // The product may round x to int8 per group: within the stated bound of x times the weight.
      const Array allowed = tensor::add(testsupport::int8RoundingBound(x, dense, c.group), 1e-3f);
      EXPECT_TRUE(tensor::all(tensor::lessEqual(tensor::abs(tensor::subtract(got, expected)), allowed)).item<bool>())
          << c.bits << " bits";
    } else {
      EXPECT_LT(testing::maxDiff(got, expected), 1e-3f);
    }
  }
}

TEST(ErnieLayers, QuantizedEmbeddingExpandsTheLookedUpRows) {
  Array table = testing::randomArray({10, 64}, 4);
  tensor::QuantizedWeight q = tensor::quantize(table, 32, 4);
  ErnieEmbedding e(tensor::nn::QuantizedEmbedding::fromPacked(q.weight, q.scales, q.biases, 32, 4));
  // Row 3 is asked for twice, and 0 and 9 are the first and last of the ten rows; the result keeps
  // the 2 by 2 shape of ids and adds the width 64.
  Array ids = tensor::Array::fromVector(std::vector<int32_t>{3, 0, 9, 3}, {2, 2}, tensor::int32);
  Array got = e(ids);
  EXPECT_EQ(got.shape(), (tensor::Shape{2, 2, 64}));
  Array dense = tensor::dequantize(q.weight, q.scales, q.biases, 32, 4);
  // Looking up packed rows and then expanding them has to equal expanding the whole table first,
  // so the tolerance leaves no room for a different rounding.
  EXPECT_LT(testing::maxDiff(got, tensor::take(dense, ids, 0)), 1e-6f);
  ErnieEmbedding plain(tensor::nn::Embedding::fromWeights(table));
  EXPECT_LT(testing::maxDiff(plain(ids), tensor::take(table, ids, 0)), 0.0f + 1e-7f);
}

}  // namespace
}  // namespace ernie
