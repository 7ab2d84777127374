// Reverse-mode differentiation over the lazy graph. The function is run on fresh copies of the
// primals (tracers); every floating-point node built from them is a tracer too and keeps its graph
// even when evaluated inside the function. The backward pass then walks the tracers from the
// outputs back to the copies in reverse topological order, asking each primitive for the
// cotangents of its inputs; the result is itself a lazy graph.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "Tensor/Core/Primitive.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace tensor {

namespace detail {
namespace {

// The stand-in for a primal inside a traced function: an identity view of it.
class TraceInput : public Primitive {
 public:
  const char* name() const override { return "TraceInput"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    const ArrayNode& in = *inputs[0].node();
    out.setData(in.buffer, in.strides, in.offset);
  }
  // A backward pass reaches a stand-in of another trace only when it differentiates what an inner
  // transform returned, a gradient among them; the backward rules are not written to be
  // differentiated again, and nothing in the system needs it.
  std::vector<Array> vjp(const std::vector<Array>&, const Array&, const Array&, const std::vector<int>&) override {
    throw TensorError("grad: second-order differentiation (a gradient of a gradient) is not supported");
  }
};

Array traceInput(const Array& p) {
  if (p.isNull()) throw TensorError("vjp: null primal");
  auto node = std::make_shared<ArrayNode>();
  node->shape = p.shape();
  node->dtype = p.dtype();
  node->primitive = std::make_shared<TraceInput>();
  node->inputs.push_back(p.node());
  node->tracer = isFloating(p.dtype());
  return Array(std::move(node));
}

// x itself, computed only once every other input has been: orders the recomputation of a
// checkpointed block after the cotangents that reach it.
class Depends : public Primitive {
 public:
  const char* name() const override { return "Depends"; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    const ArrayNode& in = *inputs[0].node();
    out.setData(in.buffer, in.strides, in.offset);
  }
  std::vector<Array> vjp(const std::vector<Array>&, const Array& cotangent, const Array&,
                         const std::vector<int>& argnums) override {
    std::vector<Array> out;
    for (int i : argnums) out.push_back(i == 0 ? cotangent : Array());
    return out;
  }
};

Array depends(const Array& x, const std::vector<Array>& deps) {
  std::vector<Array> in{x};
  for (const Array& d : deps)
    if (!d.isNull()) in.push_back(d);
  if (in.size() == 1) return x;
  return makeArray(x.shape(), x.dtype(), std::make_shared<Depends>(), in);
}

// A cotangent in the dtype and shape of the value it belongs to.
Array fitCotangent(const Array& c, const ArrayNode& target) {
  Array r = c;
  if (r.shape() != target.shape) {
    // Rules return the output's shape; a size-1 result may still need its axes.
    r = reshape(broadcastTo(r, target.shape), target.shape);
  }
  if (r.dtype() != target.dtype) r = astype(r, target.dtype);
  return r;
}

struct Vertex {
  std::shared_ptr<ArrayNode> node;  // the node (for a group: the first member reached)
  const void* group = nullptr;
};

}  // namespace

Array sumToShape(const Array& c, const Shape& shape) {
  if (c.shape() == shape) return c;
  const int extra = c.ndim() - static_cast<int>(shape.size());
  Axes axes;
  for (int i = 0; i < c.ndim(); ++i)
    if (i < extra || (shape[i - extra] == 1 && c.shape()[i] != 1)) axes.push_back(i);
  Array r = axes.empty() ? c : sum(c, axes, true);
  return reshape(r, shape);
}

// The backward pass from `outputs` (with their cotangents) to the nodes in `targets`.
std::vector<Array> backward(const std::vector<Array>& outputs, const std::vector<Array>& cotangents,
                            const std::vector<Array>& targets) {
  std::unordered_set<const ArrayNode*> targetSet;
  for (const Array& t : targets) targetSet.insert(t.node().get());

  // Post-order over tracers; the members of a group form one vertex.
  std::vector<Vertex> order;
  std::unordered_set<const void*> seen;  // nodes and groups
  std::unordered_map<const void*, std::vector<std::shared_ptr<ArrayNode>>> members;
  std::unordered_set<const void*> relevant;  // vertices that depend on a target
  auto key = [](const std::shared_ptr<ArrayNode>& n) -> const void* {
    if (n->primitive && n->primitive->group()) return n->primitive->group();
    return n.get();
  };
  struct Frame {
    std::shared_ptr<ArrayNode> node;
    size_t next;
  };
  std::vector<Frame> stack;
  auto visit = [&](const std::shared_ptr<ArrayNode>& n) {
    if (!n || !n->tracer) return;
    const void* k = key(n);
    if (k != n.get()) members[k].push_back(n);
    if (!seen.insert(k).second) return;
    stack.push_back({n, 0});
  };
  for (const Array& o : outputs)
    if (!o.isNull()) {
      visit(o.node());
      while (!stack.empty()) {
        Frame& f = stack.back();
        const bool leaf = targetSet.count(f.node.get()) || !f.node->primitive;
        if (!leaf && f.next < f.node->inputs.size()) {
          std::shared_ptr<ArrayNode> in = f.node->inputs[f.next++];
          visit(in);
          continue;
        }
        std::shared_ptr<ArrayNode> n = f.node;
        stack.pop_back();
        const void* k = key(n);
        bool dep = targetSet.count(n.get()) > 0;
        if (!dep && n->primitive)
          for (const auto& in : n->inputs)
            if (in && relevant.count(key(in))) dep = true;
        if (dep) relevant.insert(k);
        order.push_back({n, k == n.get() ? nullptr : k});
      }
    }

  std::unordered_map<const ArrayNode*, Array> cot;
  auto accumulate = [&](const std::shared_ptr<ArrayNode>& n, const Array& c) {
    if (c.isNull()) return;
    Array v = fitCotangent(c, *n);
    auto it = cot.find(n.get());
    if (it == cot.end())
      cot.emplace(n.get(), v);
    else
      it->second = add(it->second, v);
  };
  for (size_t i = 0; i < outputs.size() && i < cotangents.size(); ++i)
    if (!outputs[i].isNull() && outputs[i].node()->tracer) accumulate(outputs[i].node(), cotangents[i]);

  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::shared_ptr<ArrayNode>& n = it->node;
    const void* k = it->group ? it->group : n.get();
    if (!relevant.count(k) || targetSet.count(n.get()) || !n->primitive) continue;
    std::vector<int> argnums;
    std::vector<Array> inputs;
    for (size_t i = 0; i < n->inputs.size(); ++i) {
      inputs.emplace_back(n->inputs[i]);
      if (n->inputs[i] && n->inputs[i]->tracer && relevant.count(key(n->inputs[i]))) argnums.push_back(int(i));
    }
    if (argnums.empty()) continue;
    std::vector<Array> grads;
    if (it->group) {
      std::vector<Array> cs;
      bool any = false;
      for (const auto& m : members[k]) {
        const int idx = m->primitive->outputIndex();
        if (int(cs.size()) <= idx) cs.resize(idx + 1);
        auto c = cot.find(m.get());
        if (c != cot.end()) {
          cs[idx] = c->second;
          any = true;
        }
      }
      if (!any) continue;
      grads = n->primitive->vjpGroup(inputs, cs, argnums);
    } else {
      auto c = cot.find(n.get());
      if (c == cot.end()) continue;
      Array cotangent = c->second;
      cot.erase(c);  // the rule holds it from here; drop ours so it is freed with the rule's graph
      grads = n->primitive->vjp(inputs, cotangent, Array(n), argnums);
    }
    for (size_t j = 0; j < argnums.size() && j < grads.size(); ++j) accumulate(n->inputs[argnums[j]], grads[j]);
  }

  std::vector<Array> result;
  for (const Array& t : targets) {
    auto c = cot.find(t.node().get());
    result.push_back(c == cot.end() ? zerosLike(t) : c->second);
  }
  return result;
}

}  // namespace detail

using detail::ArrayNode;

std::pair<std::vector<Array>, std::vector<Array>> vjp(const ArrayFunction& fn, const std::vector<Array>& primals,
                                                      const std::vector<Array>& cotangents) {
  std::vector<Array> traced;
  traced.reserve(primals.size());
  for (const Array& p : primals) traced.push_back(detail::traceInput(p));
  std::vector<Array> outputs;
  {
    detail::TraceScope scope;
    outputs = fn(traced);
  }
  if (cotangents.size() > outputs.size())
    throw TensorError("vjp: " + std::to_string(cotangents.size()) + " cotangents for " +
                      std::to_string(outputs.size()) + " outputs");
  for (size_t i = 0; i < cotangents.size(); ++i)
    if (!cotangents[i].isNull() && !outputs[i].isNull() && cotangents[i].shape() != outputs[i].shape())
      throw TensorError("vjp: cotangent " + std::to_string(i) + " does not have the shape of its output");
  std::vector<Array> grads = detail::backward(outputs, cotangents, traced);
  for (size_t i = 0; i < grads.size(); ++i)
    if (grads[i].dtype() != primals[i].dtype()) grads[i] = astype(grads[i], primals[i].dtype());
  return {std::move(outputs), std::move(grads)};
}

ValueAndGradFunction valueAndGrad(ArrayFunction fn, std::vector<int> argnums) {
  if (argnums.empty()) throw TensorError("valueAndGrad: no argument to differentiate");
  return [fn = std::move(fn), argnums](const std::vector<Array>& args) {
    for (int a : argnums)
      if (a < 0 || a >= int(args.size()))
        throw TensorError("valueAndGrad: argument " + std::to_string(a) + " of " + std::to_string(args.size()));
    std::vector<Array> primals, traced;
    for (int a : argnums) {
      primals.push_back(args[a]);
      traced.push_back(detail::traceInput(args[a]));
    }
    std::vector<Array> outputs;
    {
      detail::TraceScope scope;
      std::vector<Array> full = args;
      for (size_t i = 0; i < argnums.size(); ++i) full[argnums[i]] = traced[i];
      outputs = fn(full);
    }
    if (outputs.empty() || outputs[0].isNull()) throw TensorError("valueAndGrad: the function returned no value");
    if (outputs[0].size() != 1)
      throw TensorError("valueAndGrad: the function's first output must be a scalar, not " +
                        std::to_string(outputs[0].size()) + " elements");
    std::vector<Array> grads = detail::backward(outputs, {onesLike(outputs[0])}, traced);
    for (size_t i = 0; i < grads.size(); ++i)
      if (grads[i].dtype() != primals[i].dtype()) grads[i] = astype(grads[i], primals[i].dtype());
    return std::make_pair(std::move(outputs), std::move(grads));
  };
}

bool isTraced(const Array& a) { return !a.isNull() && a.node()->tracer; }

ArrayFunction grad(ArrayFunction fn, std::vector<int> argnums) {
  auto vg = valueAndGrad(std::move(fn), std::move(argnums));
  return [vg](const std::vector<Array>& args) { return vg(args).second; };
}

namespace detail {
namespace {

// The shared state of one checkpointed call: the function and how many outputs it gave.
struct CheckpointCall {
  ArrayFunction fn;
  size_t outputs = 0;
};

// Output i of a checkpointed call: inputs are the call's inputs followed by the value computed
// without tracing (so its intermediates are freed as usual); the backward pass runs fn again.
class CheckpointOutput : public Primitive {
 public:
  std::shared_ptr<CheckpointCall> call;
  int index;
  CheckpointOutput(std::shared_ptr<CheckpointCall> c, int i) : call(std::move(c)), index(i) {}
  const char* name() const override { return "Checkpoint"; }
  const void* group() const override { return call.get(); }
  int outputIndex() const override { return index; }
  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    const ArrayNode& value = *inputs.back().node();
    out.setData(value.buffer, value.strides, value.offset);
  }
  std::vector<Array> vjp(const std::vector<Array>& inputs, const Array& cotangent, const Array&,
                         const std::vector<int>& argnums) override {
    std::vector<Array> cs(call->outputs);
    cs[index] = cotangent;
    return vjpGroup(inputs, cs, argnums);
  }
  std::vector<Array> vjpGroup(const std::vector<Array>& inputs, const std::vector<Array>& cotangents,
                              const std::vector<int>& argnums) override {
    const size_t n = inputs.size() - 1;
    std::vector<Array> cs = cotangents;
    cs.resize(call->outputs);
    // Recompute only once the cotangents exist, so the block's intermediates live just for its own
    // backward pass.
    std::vector<Array> primals;
    for (size_t i = 0; i < n; ++i) primals.push_back(depends(inputs[i], cs));
    auto [outs, grads] = tensor::vjp(call->fn, primals, cs);
    // All cotangents of the block are computed together: one that flows on to the previous block
    // must not leave the others waiting (with this block's intermediates) until the end.
    std::vector<Array> result;
    for (int a : argnums) {
      if (size_t(a) >= n) {
        result.push_back(Array());
        continue;
      }
      std::vector<Array> others;
      for (int b : argnums)
        if (b != a && size_t(b) < n) others.push_back(grads[b]);
      result.push_back(depends(grads[a], others));
    }
    return result;
  }
};

}  // namespace
}  // namespace detail

ArrayFunction checkpoint(ArrayFunction fn) {
  auto shared = std::make_shared<ArrayFunction>(std::move(fn));
  return [shared](const std::vector<Array>& inputs) {
    bool traced = false;
    for (const Array& a : inputs) traced = traced || (!a.isNull() && a.node()->tracer);
    if (!traced) return (*shared)(inputs);
    // The forward pass runs on untraced views of the inputs: nothing inside keeps its graph.
    std::vector<Array> plain;
    for (const Array& a : inputs) plain.push_back(stopGradient(a));
    std::vector<Array> values = (*shared)(plain);
    auto call = std::make_shared<detail::CheckpointCall>();
    call->fn = *shared;
    call->outputs = values.size();
    std::vector<Array> out;
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i].isNull()) {
        out.push_back(values[i]);
        continue;
      }
      std::vector<Array> in = inputs;
      in.push_back(values[i]);
      out.push_back(detail::makeArray(values[i].shape(), values[i].dtype(),
                                      std::make_shared<detail::CheckpointOutput>(call, int(i)), in));
    }
    return out;
  };
}

}  // namespace tensor
