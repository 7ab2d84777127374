#pragma once
// Where a stored weight came from, so that a message about its shape speaks of the file the user
// can open: the file's own name for the tensor and the axis order the loader gave it (stored =
// transpose(file tensor, order), as convolutions go from PyTorch's [out, in, k…] to channels-last).
#include <map>
#include <string>
#include <vector>

#include "Tensor/Array.h"

namespace tensor::nn {

struct WeightOrigin {
  std::string name;        // the tensor's name in the file
  std::vector<int> order;  // empty: the file's axis order was kept
};
// By the stored (parameter) name.
using WeightOrigins = std::map<std::string, WeightOrigin>;

// A stored shape in the file's axis order.
Shape fileOrder(const Shape& stored, const std::vector<int>& order);

// "<name>: expected [..], got [..]" for a stored tensor of the wrong shape: under the file's name
// and in the file's axis order when `origins` knows `key`, else as stored.
std::string shapeMismatch(const std::string& key, const Shape& expected, const Shape& got,
                          const WeightOrigins& origins = {});

}  // namespace tensor::nn
