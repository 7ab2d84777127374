// Nodes of the graph and their release: a long chain is torn down with a work list, not recursion.
#include "Tensor/Core/Node.h"

#include "Tensor/Core/Primitive.h"

namespace tensor::detail {

namespace {
// Counts open TraceScope objects on this thread, so tracing on one thread does not change what
// evaluation on another releases.
thread_local int tTraceDepth = 0;
thread_local bool tReleasing = false;
// Filled by every node destructor on the thread but drained only by the outermost one, which
// tReleasing marks.
thread_local std::vector<std::shared_ptr<ArrayNode>> tPending;
}  // namespace

ArrayNode::~ArrayNode() {
  // A use count of one means this node is the last owner, so the input would die here. A shared
  // input only loses one reference in the clear below.
  for (auto& in : inputs)
    if (in && in.use_count() == 1) tPending.push_back(std::move(in));
  inputs.clear();
  if (tReleasing) return;
  tReleasing = true;
  while (!tPending.empty()) {
    // Moved out and popped before the reset, because the destructor run by the reset pushes onto
    // this same vector and may reallocate it.
    std::shared_ptr<ArrayNode> n = std::move(tPending.back());
    tPending.pop_back();
    n.reset();  // its destructor queues its own inputs
  }
  tReleasing = false;
}

int64_t ArrayNode::size() const { return shapeSize(shape); }

bool ArrayNode::rowContiguous() const {
  int64_t expected = 1;
  for (int a = static_cast<int>(shape.size()) - 1; a >= 0; --a) {
    // The stride of an axis of length 1 is never stepped over, so any value is accepted: shape {2,
    // 1, 3} with strides {3, 99, 1} passes.
    if (shape[a] == 1) continue;
    if (strides[a] != expected) return false;
    expected *= shape[a];
  }
  return true;
}

void ArrayNode::setData(std::shared_ptr<Buffer> buf, Strides s, int64_t off) {
  buffer = std::move(buf);
  strides = std::move(s);
  offset = off;
  evaluated = true;
  // Last, once the node holds its own reference to the buffer, since this may destroy the inputs.
  releaseGraph(*this);
}

void releaseGraph(ArrayNode& node) {
  if (node.tracer && tTraceDepth > 0) return;
  node.primitive.reset();
  std::vector<std::shared_ptr<ArrayNode>> old;
  // The swap leaves the node without inputs before any of them is destroyed, which happens when
  // old goes out of scope.
  old.swap(node.inputs);
}

bool tracing() { return tTraceDepth > 0; }
TraceScope::TraceScope() { ++tTraceDepth; }
TraceScope::~TraceScope() { --tTraceDepth; }

void ArrayNode::setContiguousData(std::shared_ptr<Buffer> buf) { setData(std::move(buf), rowMajorStrides(shape), 0); }

// Works from the last axis inwards to the first: shape {2, 3, 4} gives {12, 4, 1}.
Strides rowMajorStrides(const Shape& shape) {
  Strides s(shape.size());
  int64_t acc = 1;
  for (int a = static_cast<int>(shape.size()) - 1; a >= 0; --a) {
    s[a] = acc;
    acc *= shape[a];
  }
  return s;
}

int64_t shapeSize(const Shape& shape) {
  // Starting at 1 makes an empty shape a scalar of one element, while a zero dimension gives 0.
  int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

Array makeArray(Shape shape, Dtype dtype, std::shared_ptr<Primitive> primitive, std::vector<Array> inputs) {
  auto node = std::make_shared<ArrayNode>();
  node->shape = std::move(shape);
  node->dtype = dtype;
  node->primitive = std::move(primitive);
  node->inputs.reserve(inputs.size());
  bool traced = false;
  for (auto& in : inputs) {
    traced = traced || (in.node() && in.node()->tracer);
    // A null array is stored as a null pointer to keep its position, which is why the destructor
    // tests each input.
    node->inputs.push_back(in.node());
  }
  // Only floating-point values carry gradients.
  node->tracer = traced && isFloating(node->dtype);
  return Array(std::move(node));
}

Array makeEvaluated(Shape shape, Dtype dtype) {
  auto node = std::make_shared<ArrayNode>();
  node->shape = std::move(shape);
  node->dtype = dtype;
  // Shape and dtype must be set first: the byte count and the strides are both derived from them.
  node->setContiguousData(allocate(static_cast<size_t>(node->size()) * sizeOf(dtype)));
  return Array(std::move(node));
}

std::vector<Array> Primitive::vjp(const std::vector<Array>&, const Array&, const Array&, const std::vector<int>&) {
  throw TensorError(std::string("no vector-Jacobian product for ") + name());
}

std::vector<Array> Primitive::vjpGroup(const std::vector<Array>&, const std::vector<Array>&, const std::vector<int>&) {
  throw TensorError(std::string("no grouped vector-Jacobian product for ") + name());
}

}  // namespace tensor::detail
