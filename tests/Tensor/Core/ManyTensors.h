#pragma once
// Safetensors files of many entries for few bytes, as a hostile writer fills the largest header
// allowed: tensors t0, t1, … with shapes of zeros and no data.
#include <cstdint>
#include <fstream>
#include <string>

namespace manytensors {

// A file of `count` tensors of `dims` dimensions of 0 and no data section, written as it is made
// (the test that reads it holds no copy of its header).
inline void write(const std::string& path, size_t count, int dims) {
  std::string shape = "0";
  for (int i = 1; i < dims; ++i) shape += ",0";
  const auto entry = [&shape](size_t i) {
    return "\"t" + std::to_string(i) + R"(":{"dtype":"F32","shape":[)" + shape + R"(],"data_offsets":[0,0]})";
  };
  uint64_t length = count ? count + 1 : 2;  // the braces and the commas between entries
  for (size_t i = 0; i < count; ++i) length += entry(i).size();
  std::ofstream f(path, std::ios::binary);
  for (int i = 0; i < 8; ++i) f.put(static_cast<char>((length >> (8 * i)) & 0xff));
  f << '{';
  for (size_t i = 0; i < count; ++i) f << (i ? "," : "") << entry(i);
  f << '}';
}

}  // namespace manytensors
