#pragma once
// The node behind a tensor::Array: shape, dtype and, once evaluated, a buffer with strides; until
// then the primitive that produces it and its inputs.
#include <memory>
#include <vector>

#include "Tensor/Array.h"
#include "Tensor/Core/Buffer.h"

namespace tensor::detail {

class Primitive;

struct ArrayNode {
  Shape shape;
  Dtype dtype = Dtype::Float32;
  bool weak = false;
  double weakValue = 0.0;  // the plain number a weak scalar was made from
  // Depends on an input being differentiated: while a function is traced, evaluating such a node
  // keeps its primitive and inputs so the backward pass can walk through it.
  bool tracer = false;

  // Evaluated state.
  std::shared_ptr<Buffer> buffer;
  Strides strides;     // elements
  int64_t offset = 0;  // elements from the start of the buffer
  bool evaluated = false;

  // The evaluation that last reached the node while ordering its graph (see eval()).
  uint64_t visited = 0;

  // Pending state (cleared once evaluated, so the graph behind it can be released).
  std::shared_ptr<Primitive> primitive;
  std::vector<std::shared_ptr<ArrayNode>> inputs;

  ArrayNode() = default;
  ~ArrayNode();
  ArrayNode(const ArrayNode&) = delete;
  ArrayNode& operator=(const ArrayNode&) = delete;

  int64_t size() const;
  char* bytes() const { return buffer ? static_cast<char*>(buffer->ptr) + offset * sizeOf(dtype) : nullptr; }
  bool rowContiguous() const;  // row-major contiguous strides (any offset)

  // Sets the evaluated data and drops the graph behind the node (kept for tracers while tracing).
  void setData(std::shared_ptr<Buffer> buf, Strides s, int64_t off);
  void setContiguousData(std::shared_ptr<Buffer> buf);
};

// Drops the primitive and inputs of an evaluated node unless the backward pass still needs them.
void releaseGraph(ArrayNode& node);

// Tracing depth of this thread: above zero while a function is run for differentiation.
bool tracing();
struct TraceScope {
  TraceScope();
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;
};

Strides rowMajorStrides(const Shape& shape);
int64_t shapeSize(const Shape& shape);

// A new pending node.
Array makeArray(Shape shape, Dtype dtype, std::shared_ptr<Primitive> primitive, std::vector<Array> inputs);
// A new evaluated node over a fresh contiguous buffer (contents uninitialised).
Array makeEvaluated(Shape shape, Dtype dtype);

}  // namespace tensor::detail
