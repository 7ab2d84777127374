// .npy files (format version 1.0, little-endian, C order).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "Platform/Files/InputFile.h"
#include "Tensor/IO.h"
#include "Tensor/Ops/OpsCommon.h"

namespace tensor::io {

namespace {

// Writes an array to a .npy file and reads one back, with this switch as the dtype table for both
// directions. Saving puts its string in the header; loading compares the header's string with it
// for each dtype it accepts. Both go through the file front to back: magic and version, header
// length, header text, then the raw elements. A dtype without a case yields nullptr, so callers
// must convert it or keep it out beforehand.
const char* descr(Dtype d) {
  switch (d) {
    case Dtype::Bool:
      return "|b1";
    case Dtype::UInt8:
      return "|u1";
    case Dtype::UInt16:
      return "<u2";
    case Dtype::UInt32:
      return "<u4";
    case Dtype::UInt64:
      return "<u8";
    case Dtype::Int8:
      return "|i1";
    case Dtype::Int16:
      return "<i2";
    case Dtype::Int32:
      return "<i4";
    case Dtype::Int64:
      return "<i8";
    case Dtype::Float16:
      return "<f2";
    case Dtype::Float32:
      return "<f4";
    default:
      return nullptr;
  }
}

}  // namespace

void saveNpy(const std::string& path, const Array& a0) {
  if (a0.isNull()) throw TensorError::file("saveNpy: null array");
  // bfloat16 has no numpy type: written as float32.
  Array a = a0.dtype() == Dtype::BFloat16 ? astype(a0, Dtype::Float32) : a0;
  // Spelled as a Python tuple: no dimensions give "()", one gives "(3,)" with its comma, two give
  // "(2, 3)".
  std::string shape = "(";
  for (size_t i = 0; i < a.shape().size(); ++i)
    shape += std::to_string(a.shape()[i]) + (a.ndim() == 1 ? "," : (i + 1 < a.shape().size() ? ", " : ""));
  shape += ")";
  std::string h =
      std::string("{'descr': '") + descr(a.dtype()) + "', 'fortran_order': False, 'shape': " + shape + ", }";
  while ((10 + h.size() + 1) % 64 != 0) h.push_back(' ');
  // The loop counted this newline and the 10 bytes before the header, so the data starts at a
  // multiple of 64: a 60-character header gets 57 spaces, and 10 + 117 + 1 is 128.
  h.push_back('\n');
  // Fetched before the file is opened, since opening truncates it: a throw here leaves an existing
  // file as it was.
  const void* data = a.rawData();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw TensorError::file("npy file " + path + ": cannot be written");
  // The length is given because the literal holds a zero byte.
  f.write("\x93NUMPY\x01\x00", 8);
  const uint16_t n = static_cast<uint16_t>(h.size());
  const char len[2] = {static_cast<char>(n & 0xff), static_cast<char>(n >> 8)};
  f.write(len, 2);
  f.write(h.data(), static_cast<std::streamsize>(h.size()));
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(a.nbytes()));
  if (!f) throw TensorError::file("npy file " + path + ": write failed");
}

Array loadNpy(const std::string& path) {
  auto input = platform::files::InputFile::tryOpen(path);
  if (!input) throw TensorError::file("npy file " + path + ": cannot be opened");
  std::istream& f = input->stream();
  char magic[8];
  if (!f.read(magic, 8) || std::memcmp(magic, "\x93NUMPY", 6) != 0)
    throw TensorError::file("npy file " + path + ": not a .npy file");
  uint32_t hl = 0;
  // Major version 1 stores the header length in two bytes, later ones in four, low byte first.
  if (magic[6] == 1) {
    unsigned char b[2];
    if (!f.read(reinterpret_cast<char*>(b), 2)) throw TensorError::file("npy file " + path + ": truncated");
    hl = b[0] | (b[1] << 8);
  } else {
    unsigned char b[4];
    if (!f.read(reinterpret_cast<char*>(b), 4)) throw TensorError::file("npy file " + path + ": truncated");
    hl = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
  }
  // Bounds the allocation below, as the length comes from the file.
  if (hl > (1u << 20)) throw TensorError::file("npy file " + path + ": header too large");
  std::string h(hl, '\0');
  if (!f.read(h.data(), hl)) throw TensorError::file("npy file " + path + ": truncated header");
  // Returns the index just past the key's closing quote: in "{'descr': '<f4'" the key starts at 1,
  // so 1 + 5 + 2 gives 8, the colon.
  auto field = [&](const std::string& key) {
    const size_t p = h.find("'" + key + "'");
    if (p == std::string::npos) throw TensorError::file("npy file " + path + ": header lacks " + key);
    return p + key.size() + 2;
  };
  size_t p = h.find('\'', field("descr"));
  const size_t q = h.find('\'', p + 1);
  if (p == std::string::npos || q == std::string::npos) throw TensorError::file("npy file " + path + ": bad descr");
  const std::string d = h.substr(p + 1, q - p - 1);
  Dtype dtype = Dtype::Float32;
  bool found = false;
  // BFloat16 is left out because descr has no string for it. A big-endian string such as ">f4"
  // matches none and is refused.
  for (Dtype c : {Dtype::Bool, Dtype::UInt8, Dtype::UInt16, Dtype::UInt32, Dtype::UInt64, Dtype::Int8, Dtype::Int16,
                  Dtype::Int32, Dtype::Int64, Dtype::Float16, Dtype::Float32})
    if (d == descr(c)) {
      dtype = c;
      found = true;
    }
  if (!found) throw TensorError::file("npy file " + path + ": unsupported dtype " + d);
  if (h.find("True", field("fortran_order")) == field("fortran_order") + 1)
    throw TensorError::file("npy file " + path + ": Fortran order");
  const size_t s0 = h.find('(', field("shape")), s1 = h.find(')', s0);
  if (s0 == std::string::npos || s1 == std::string::npos) throw TensorError::file("npy file " + path + ": bad shape");
  // Every dimension, and their product in bytes, is checked against what the file holds before
  // anything is allocated: a header can claim any size (and a product that wrapped, any other).
  Shape shape;
  std::string dims = h.substr(s0 + 1, s1 - s0 - 1);
  // Starts at one element's size, so "()" needs one element; float32 with (2, 3) goes 4, 8, 24.
  uint64_t bytes = sizeOf(dtype);
  size_t at = 0;
  while (at < dims.size()) {
    const size_t c = dims.find(',', at);
    std::string part = dims.substr(at, c == std::string::npos ? std::string::npos : c - at);
    part.erase(0, part.find_first_not_of(' '));
    // A part of spaces only is empty by now and adds no dimension, as after a trailing comma.
    part.erase(part.find_last_not_of(' ') + 1);
    if (!part.empty() && part.back() == 'L') part.pop_back();  // as Python 2 wrote its longs
    if (!part.empty()) {
      uint64_t dim = 0;
      // Digits only, so a minus sign is refused; the cap keeps the cast to int64_t below exact.
      for (char digit : part)
        if (digit < '0' || digit > '9' || __builtin_mul_overflow(dim, 10, &dim) ||
            __builtin_add_overflow(dim, uint64_t(digit - '0'), &dim) || dim > uint64_t(INT64_MAX))
          throw TensorError::file("npy file " + path + ": bad shape");
      if (__builtin_mul_overflow(bytes, dim, &bytes)) throw TensorError::file("npy file " + path + ": shape too large");
      shape.push_back(static_cast<int64_t>(dim));
    }
    if (c == std::string::npos) break;
    at = c + 1;
  }
  const uint64_t headerEnd = uint64_t(magic[6] == 1 ? 10 : 12) + hl;
  // The min keeps the unsigned subtraction from wrapping when the file is shorter than its header
  // claims.
  if (bytes > input->size() - std::min<uint64_t>(input->size(), headerEnd))
    throw TensorError::file("npy file " + path + ": truncated data");
  std::vector<char> data(static_cast<size_t>(bytes));
  if (bytes && !f.read(data.data(), static_cast<std::streamsize>(bytes)))
    throw TensorError::file("npy file " + path + ": truncated data");
  return Array::fromBytes(data.data(), shape, dtype);
}

}  // namespace tensor::io
