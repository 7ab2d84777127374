// Evaluation of the lazy graph: an iterative depth-first ordering, then each node in turn. A node
// drops its inputs once computed, so an intermediate is released when its last consumer has run.
#include <mutex>

#include "Tensor/Anatomy.h"
#include "Tensor/Core/Primitive.h"
#include "Tensor/Transforms.h"

namespace tensor {

using detail::ArrayNode;

namespace {
std::recursive_mutex& evalMutex() {
  static std::recursive_mutex m;
  return m;
}
}  // namespace

namespace {

// Computes the node, timed by the kind of its work while the anatomy is recorded.
void computeNode(ArrayNode& n, const std::vector<Array>& inputs) {
  const auto primitive = n.primitive;
  if (!anatomy::recording()) {
    primitive->eval(inputs, n);
    return;
  }
  using anatomy::detail::Time;
  const int64_t start = anatomy::detail::now();
  primitive->eval(inputs, n);
  const int64_t ns = anatomy::detail::now() - start;
  anatomy::detail::add(anatomy::detail::Count::Nodes);
  anatomy::detail::addNanoseconds(Time::Node, ns);
  switch (primitive->work()) {
    case detail::Primitive::Work::Product:
      anatomy::detail::addNanoseconds(Time::Product, ns);
      break;
    case detail::Primitive::Work::Attention:
      anatomy::detail::addNanoseconds(Time::Attention, ns);
      break;
    case detail::Primitive::Work::Other:
      break;
  }
}

}  // namespace

void eval(const std::vector<Array>& arrays) {
  std::lock_guard<std::recursive_mutex> lock(evalMutex());
  // Only the outermost evaluation counts: a node may evaluate a graph of its own.
  thread_local int depth = 0;
  struct Depth {
    Depth() { ++depth; }
    ~Depth() { --depth; }
  } const nested;
  const bool outermost = depth == 1 && anatomy::recording();
  if (outermost) anatomy::detail::add(anatomy::detail::Count::Evals);
  const anatomy::detail::Timer timed(anatomy::detail::Time::Eval, outermost);
  // Order: inputs before consumers. Raw pointers are safe: every pending node stays reachable from
  // the (held) outputs through pending nodes until it has been computed. A node is marked with the
  // evaluation's number when first reached (evaluations run one at a time, under the lock), which
  // costs a decoding step's hundreds of nodes no hashing.
  static uint64_t evaluations = 0;
  const uint64_t mark = ++evaluations;
  auto reach = [mark](ArrayNode* n) {
    if (n->visited == mark) return false;
    n->visited = mark;
    return true;
  };
  std::vector<ArrayNode*> order;
  std::vector<std::pair<ArrayNode*, size_t>> stack;
  for (const Array& a : arrays) {
    if (a.isNull()) throw TensorError("eval of a null array");
    ArrayNode* n = a.node().get();
    if (n->evaluated || !reach(n)) continue;
    stack.emplace_back(n, 0);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next < node->inputs.size()) {
        ArrayNode* in = node->inputs[next++].get();
        if (in && !in->evaluated && reach(in)) stack.emplace_back(in, 0);
      } else {
        order.push_back(node);
        stack.pop_back();
      }
    }
  }
  std::vector<Array> inputs;
  for (ArrayNode* n : order) {
    if (n->evaluated) continue;
    if (!n->primitive) throw TensorError("array has neither data nor a primitive");
    for (auto& in : n->inputs) inputs.emplace_back(in);
    computeNode(*n, inputs);
    inputs.clear();
    if (!n->evaluated) throw TensorError(std::string(n->primitive->name()) + " produced no data");
    detail::releaseGraph(*n);
  }
}

void asyncEval(const std::vector<Array>& arrays) { eval(arrays); }

}  // namespace tensor
