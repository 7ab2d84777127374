/*
 * Loads one folder's safetensors shards into a map and hands the tensors out by key, moving them
 * out as it goes, so that the map ends up holding what was not taken. The constructor gets its
 * shard paths from files(). take() and takeIfPresent() then empty the map, and linear(),
 * embedding() and convWeight() build on them and check shapes first. Kernels pass through
 * orientConv(), which also remembers the first order met. Failures throw ErnieError.
 */
#include "ErnieImage/ErnieWeightFolder.h"

#include <algorithm>
#include <filesystem>

#include "ErnieImage/ErnieError.h"
#include "Tensor/IO.h"
#include "Tensor/IO/SafetensorsShards.h"

namespace ernie {

namespace fs = std::filesystem;
using tensor::Array;

std::string shapeText(const tensor::Shape& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

namespace {

// A trailing separator leaves the path without a file name, so one step up is taken first:
// "models/vae" and "models/vae/" both give "vae".
std::string lastComponent(const std::string& folder) {
  fs::path p(folder);
  if (!p.has_filename()) p = p.parent_path();
  return p.filename().string();
}

}  // namespace

std::vector<std::string> ErnieWeightFolder::files(const std::string& folder) {
  const fs::path dir(folder);
  const tensor::io::SafetensorsShards::Listing listing = tensor::io::SafetensorsShards::list(dir);
  using Source = tensor::io::SafetensorsShards::Listing::Source;
  if (listing.source == Source::refused)
    throw ErnieError::badWeights(lastComponent(folder) + ": shard name not allowed: " + listing.refusedName);
  if (listing.source == Source::folder && listing.files.empty()) throw ErnieError::missing(lastComponent(folder));
  std::vector<std::string> out;
  for (const std::string& n : listing.files) out.push_back((dir / n).string());
  return out;
}

ErnieWeightFolder::ErnieWeightFolder(const std::string& folder, const std::string& prefix)
    : name(lastComponent(folder)) {
  for (const std::string& shard : files(folder)) {
    std::error_code ec;
    if (!fs::is_regular_file(shard, ec)) throw ErnieError::missing(name + "/" + fs::path(shard).filename().string());
    tensor::io::SafetensorsFile file = tensor::io::loadSafetensors(shard);
    for (auto& [key, array] : file.arrays) {
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      // A key found in two shards keeps the tensor of the later one, since the assignment
      // overwrites; the order of files() decides.
      arrays[key.substr(prefix.size())] = std::move(array);
    }
  }
}

// The entry is erased, so a second take() of the same key throws as if it had never been stored.
Array ErnieWeightFolder::take(const std::string& key) {
  auto it = arrays.find(key);
  if (it == arrays.end()) throw ErnieError::badWeights(name + ": no " + key);
  Array out = std::move(it->second);
  arrays.erase(it);
  return out;
}

// The tensor leaves the map before its shape is compared, so after a mismatch it cannot be taken
// again.
Array ErnieWeightFolder::take(const std::string& key, const tensor::Shape& shape) {
  Array out = take(key);
  if (out.shape() != shape)
    throw ErnieError::badWeights(name + ": " + key + " has shape " + shapeText(out.shape()) + ", expected " +
                                 shapeText(shape));
  return out;
}

Array ErnieWeightFolder::convWeight(const std::string& key, int64_t in, int64_t kernel, int64_t out) {
  return orientConv(key, take(key), in, kernel, out);
}

Array ErnieWeightFolder::orientConv(const std::string& key, const Array& stored, int64_t in, int64_t kernel,
                                    int64_t out) {
  using tensor::nn::ConvOrder;
  const tensor::Shape& shape = stored.shape();
  // With 16 inputs and kernel 3, [32, 16, 3, 3] fits only PyTorch order and [32, 3, 3, 16] only
  // channels-last. With 3 inputs, [64, 3, 3, 3] fits both and is refused, because a wrong guess
  // would scramble the kernel without any shape error.
  const std::vector<ConvOrder> fits = tensor::nn::convOrdersOf(shape, out, in, kernel, kernel);
  auto axes = [](ConvOrder o) { return o == ConvOrder::pytorch ? "(out, in, kh, kw)" : "(out, kh, kw, in)"; };
  if (fits.size() > 1)
    throw ErnieError::badWeights(name + ": " + key + " " + shapeText(shape) + " reads alike as " +
                                 axes(ConvOrder::pytorch) + " and as " + axes(ConvOrder::channelsLast) +
                                 ", so its order cannot be told");
  if (fits.empty()) {
    // Said in the file's order: the folder's other kernels', else where this one keeps its taps.
    ConvOrder order = ConvOrder::pytorch;
    // Without an earlier kernel, [64, 3, 3, 20] for 16 inputs is taken as channels-last, since its
    // taps sit in the middle, and the message then expects [64, 3, 3, 16].
    if (convOrder)
      order = *convOrder;
    else if (shape.size() == 4 && shape[1] == kernel && shape[2] == kernel && shape[3] != kernel)
      order = ConvOrder::channelsLast;
    const int64_t rows = out >= 0 ? out : (shape.empty() ? 0 : shape[0]);
    throw ErnieError::badWeights(name + ": " + key + " has shape " + shapeText(shape) + ", expected " +
                                 shapeText(tensor::nn::convWeightShape(order, rows, in, kernel, kernel)) + " " +
                                 axes(order));
  }
  // Set once and used just for the wording above: a later kernel in the other order is still
  // accepted by its own shape.
  if (!convOrder) convOrder = fits.front();
  return fits.front() == ConvOrder::pytorch ? tensor::nn::channelsLastFromPyTorch(stored) : stored;
}

Array ErnieWeightFolder::takeIfPresent(const std::string& key) {
  auto it = arrays.find(key);
  if (it == arrays.end()) return Array();
  Array out = std::move(it->second);
  arrays.erase(it);
  return out;
}

// Recovers the packing from the shapes alone. A packed row is made of 32-bit words, so bits =
// words * 32 / inputs, and one scale serves one group. For 4096 inputs, 512 words and 64 scales
// that is 512 * 32 / 4096 = 4 bits and 4096 / 64 = 64 inputs per group.
std::pair<int, int> ErnieWeightFolder::quantization(const std::string& key, const tensor::Shape& weight,
                                                    const tensor::Shape& scales, int64_t inputDims) {
  const int64_t w = weight.empty() ? 0 : weight.back();
  const int64_t s = scales.empty() ? 0 : scales.back();
  const int64_t n = inputDims;
  // The tests of n and s come first so that neither remainder divides by zero.
  if (n < 1 || s < 1 || (w * 32) % n != 0 || n % s != 0)
    throw ErnieError::badWeights(key + ": shapes " + shapeText(weight) + " / " + shapeText(scales) + " for " +
                                 std::to_string(n) + " inputs");
  const int64_t bits = w * 32 / n;
  const int64_t group = n / s;
  const bool bitsOk = bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
  const bool groupOk = group == 32 || group == 64 || group == 128;
  if (!bitsOk || !groupOk)
    throw ErnieError::badWeights(key + ": " + std::to_string(bits) + " bits, group " + std::to_string(group));
  return {static_cast<int>(bits), static_cast<int>(group)};
}

ErnieLinear ErnieWeightFolder::linear(const std::string& key, int64_t inputDims, int64_t outputDims) {
  Array weight = take(key + ".weight");
  Array bias = takeIfPresent(key + ".bias");
  Array scales = takeIfPresent(key + ".scales");
  // Rows are outputs in both forms; an unquantized weight's columns are the inputs.
  const tensor::Shape& shape = weight.shape();
  const int64_t rows = shape.empty() ? 0 : shape[0];
  // A packed weight's columns are checked with its scales (quantization()).
  const int64_t columns = scales.isNull() || shape.size() != 2 ? inputDims : shape[1];
  // A negative outputDims accepts whatever row count is stored. A weight that is not
  // two-dimensional can never equal the two-element shape below, so it is refused too.
  const int64_t outputs = outputDims < 0 ? rows : outputDims;
  if (shape != tensor::Shape{outputs, columns})
    throw ErnieError::badWeights(name + ": " + key + ".weight has shape " + shapeText(shape) + ", expected " +
                                 shapeText({outputs, columns}));
  if (scales.isNull()) return ErnieLinear(tensor::nn::Linear::fromWeights(std::move(weight), std::move(bias)));
  Array biases = takeIfPresent(key + ".biases");
  // Has to run before the moves in the next statement, since it reads the shapes of weight and
  // scales.
  auto [bits, group] = quantization(key, weight.shape(), scales.shape(), inputDims);
  return ErnieLinear(tensor::nn::QuantizedLinear::fromPacked(std::move(weight), std::move(scales), std::move(biases),
                                                             std::move(bias), group, bits));
}

ErnieEmbedding ErnieWeightFolder::embedding(const std::string& key, int64_t dims) {
  Array weight = take(key + ".weight");
  Array scales = takeIfPresent(key + ".scales");
  const tensor::Shape& shape = weight.shape();
  // Any row count passes. For a packed weight only the rank is checked here; quantization() checks
  // its columns against dims.
  if (shape.size() != 2 || (scales.isNull() && shape[1] != dims))
    throw ErnieError::badWeights(name + ": " + key + ".weight has shape " + shapeText(shape) + ", expected " +
                                 shapeText({shape.empty() ? 0 : shape[0], dims}));
  if (scales.isNull()) return ErnieEmbedding(tensor::nn::Embedding::fromWeights(std::move(weight)));
  Array biases = takeIfPresent(key + ".biases");
  auto [bits, group] = quantization(key, weight.shape(), scales.shape(), dims);
  return ErnieEmbedding(
      tensor::nn::QuantizedEmbedding::fromPacked(std::move(weight), std::move(scales), std::move(biases), group, bits));
}

}  // namespace ernie
