#pragma once
// Shared fixtures of the ERNIE tests: scratch folders, tiny safetensors files, array comparisons.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Tensor/Tensor.h"
#include "tests/Support/TinyCheckpoint.h"

namespace ernie::testing {

// A fresh folder under the system's temporary folder, removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("ernie-") + (info ? info->test_suite_name() : "x") + "-" +
                       (info ? info->name() : "y") + "-" + std::to_string(::getpid());
    for (char& c : name)
      if (c == '/') c = '_';
    path = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return (path / rel).string(); }
  std::filesystem::path path;
};

inline tensor::Array values(const std::vector<float>& v, const tensor::Shape& shape,
                            tensor::Dtype dtype = tensor::float32) {
  return tensor::astype(tensor::Array::fromVector(v, shape, tensor::float32), dtype);
}

inline tensor::Array randomArray(const tensor::Shape& shape, uint64_t seed, double scale = 1.0,
                                 tensor::Dtype dtype = tensor::float32) {
  return tensor::astype(tensor::random::normal(shape, tensor::float32, 0.0, scale, tensor::random::key(seed)), dtype);
}

inline void writeTensors(const std::string& file, const std::map<std::string, tensor::Array>& arrays) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  tensor::io::saveSafetensors(file, arrays);
}

// Largest absolute difference of two arrays of one shape, in float32.
inline float maxDiff(const tensor::Array& a, const tensor::Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return 1e30f;
  return testsupport::maxAbsDiff(a, b);
}

using testsupport::maxAbs;

}  // namespace ernie::testing
