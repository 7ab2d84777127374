/*
 * Words shape errors in the checkpoint file's terms when a tensor's origin is known, and as stored
 * otherwise.
 */
#include "Tensor/NN/WeightOrigin.h"

#include "Tensor/Ops/OpsCommon.h"

namespace tensor::nn {

// Undoes the loader's transpose: with order {0, 2, 3, 1}, stored [64, 3, 5, 16] becomes [64, 16,
// 3, 5]. An order of another length, such as an empty one, returns the shape unchanged.
Shape fileOrder(const Shape& stored, const std::vector<int>& order) {
  if (order.size() != stored.size()) return stored;
  Shape file(stored.size());
  for (size_t i = 0; i < order.size(); ++i) file[static_cast<size_t>(order[i])] = stored[i];
  return file;
}

std::string shapeMismatch(const std::string& key, const Shape& expected, const Shape& got,
                          const WeightOrigins& origins) {
  const auto origin = origins.find(key);
  if (origin == origins.end())
    return key + ": expected " + detail::shapeString(expected) + ", got " + detail::shapeString(got);
  const std::vector<int>& order = origin->second.order;
  return origin->second.name + ": expected " + detail::shapeString(fileOrder(expected, order)) + ", got " +
         detail::shapeString(fileOrder(got, order));
}

}  // namespace tensor::nn
