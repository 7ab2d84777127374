// Dtype sizes, names and promotion.
#include "Tensor/Dtype.h"

#include <algorithm>

namespace tensor {

// Answers dtype questions with switches and comparisons that hold no state. The sizes and the
// floating and signed tests are the base on which promoteTypes decides the common dtype of two
// operands. It settles equal dtypes, Bool and floats first, so its integer rules see two different
// integer dtypes.
size_t sizeOf(Dtype d) {
  switch (d) {
    case Dtype::Bool:
    case Dtype::UInt8:
    case Dtype::Int8:
      return 1;
    case Dtype::UInt16:
    case Dtype::Int16:
    case Dtype::Float16:
    case Dtype::BFloat16:
      return 2;
    case Dtype::UInt32:
    case Dtype::Int32:
    case Dtype::Float32:
      return 4;
    case Dtype::UInt64:
    case Dtype::Int64:
      return 8;
  }
  return 4;
}

bool isFloating(Dtype d) { return d == Dtype::Float16 || d == Dtype::BFloat16 || d == Dtype::Float32; }
bool isInteger(Dtype d) { return d != Dtype::Bool && !isFloating(d); }
bool isSigned(Dtype d) {
  return isFloating(d) || d == Dtype::Int8 || d == Dtype::Int16 || d == Dtype::Int32 || d == Dtype::Int64;
}

const char* dtypeName(Dtype d) {
  switch (d) {
    case Dtype::Bool:
      return "bool";
    case Dtype::UInt8:
      return "uint8";
    case Dtype::UInt16:
      return "uint16";
    case Dtype::UInt32:
      return "uint32";
    case Dtype::UInt64:
      return "uint64";
    case Dtype::Int8:
      return "int8";
    case Dtype::Int16:
      return "int16";
    case Dtype::Int32:
      return "int32";
    case Dtype::Int64:
      return "int64";
    case Dtype::Float16:
      return "float16";
    case Dtype::BFloat16:
      return "bfloat16";
    case Dtype::Float32:
      return "float32";
  }
  return "unknown";
}

namespace {
Dtype signedOfSize(size_t bytes) {
  switch (bytes) {
    case 1:
      return Dtype::Int8;
    case 2:
      return Dtype::Int16;
    case 4:
      return Dtype::Int32;
    default:
      return Dtype::Int64;
  }
}
}  // namespace

// The result does not depend on argument order, and Bool yields to whatever it meets.
Dtype promoteTypes(Dtype a, Dtype b) {
  if (a == b) return a;
  if (a == Dtype::Bool) return b;
  if (b == Dtype::Bool) return a;
  const bool fa = isFloating(a), fb = isFloating(b);
  if (fa && fb) return Dtype::Float32;  // f16 with bf16, or either with f32
  // A float wins over an integer of any width, so Float16 with Int64 stays Float16.
  if (fa) return a;
  if (fb) return b;
  const bool sa = isSigned(a), sb = isSigned(b);
  if (sa == sb) return sizeOf(a) >= sizeOf(b) ? a : b;
  const Dtype s = sa ? a : b, u = sa ? b : a;
  // A strictly wider signed type already holds every unsigned value: Int32 with UInt8 stays Int32.
  if (sizeOf(s) > sizeOf(u)) return s;
  // Otherwise double the unsigned width: Int8 with UInt16 gives 2 * 2 = 4 bytes, hence Int32. The
  // cap at 8 makes UInt64 with a signed type Int64.
  return signedOfSize(std::min<size_t>(8, sizeOf(u) * 2));
}

}  // namespace tensor
