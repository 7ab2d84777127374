#pragma once
// The subset of Python's pickle format that checkpoint files use (protocols 2 to 5): a small
// machine that rebuilds the values, handing persistent ids and calls of known globals to hooks.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Tensor/Array.h"

namespace checkpoints {

struct PyValue;
using PyRef = std::shared_ptr<PyValue>;

struct PyValue {
  enum class Kind { none, boolean, integer, floating, text, bytes, tuple, list, dict, global, object, tensor, opaque };
  Kind kind = Kind::none;
  bool boolean = false;
  int64_t integer = 0;
  double floating = 0;
  std::string text;              // text, bytes; global: "module.name"
  std::vector<PyRef> items;      // tuple, list; dict: key, value, key, value…
  PyRef callable, arguments;     // object: an unknown global called with arguments
  tensor::Array tensor;          // tensor
  std::shared_ptr<void> opaque;  // opaque: a hook's own value (a storage)

  PyValue();
  PyValue(const PyValue&) = delete;
  PyValue& operator=(const PyValue&) = delete;
  // Takes nested values apart one at a time, however deep the file nested them.
  ~PyValue();

  static PyRef make(Kind kind);
  // How many values exist: for a test's check that a reader gave back all it made.
  static size_t liveForTests();
  bool isGlobal(const std::string& name) const { return kind == Kind::global && text == name; }
  // Entries of a dict in order.
  std::vector<std::pair<PyRef, PyRef>> entries() const;
};

struct PickleHooks {
  // BINPERSID: the persistent id (usually a tuple) -> its value.
  std::function<PyRef(const PyRef&)> persistentLoad;
  // REDUCE / NEWOBJ of a global: a value, or null to keep the call as an object.
  std::function<PyRef(const std::string& global, const std::vector<PyRef>& arguments)> call;
};

// Throws ConversionError::badFile (naming `source`) for a malformed stream or an opcode outside the
// subset. A stream can make values that hold each other (a list appended to itself): every value it
// made lives as long as the root given back and lets go of the values it holds when the root goes
// (or when the stream fails), so keep what a part holds, not the part, past the root.
PyRef unpickle(const unsigned char* data, size_t size, const PickleHooks& hooks, const std::string& source);

}  // namespace checkpoints
