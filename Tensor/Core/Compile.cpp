// compile(): runs the function, then rewrites the graph it returned so that chains of element-wise
// operations computed in float (unary, binary, casts, selects over broadcast operands and scalar
// constants) run as one pass over memory into one output buffer. Every step rounds to its own dtype
// and takes the same numeric path as it would unfused, so the fused values equal the unfused ones
// bit for bit.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Tensor/Core/Elementwise.h"
#include "Tensor/Core/Primitive.h"
#include "Tensor/Transforms.h"

namespace tensor {

namespace detail {
namespace {

std::atomic<bool> gCompileEnabled{true};

// Longest chain one pass runs; longer chains are cut into several passes.
constexpr size_t kMaxSteps = 64;

struct Step {
  std::shared_ptr<Primitive> primitive;
  std::vector<int> operands;  // >= 0: an earlier step; < 0: external input -1 - k
  Dtype dtype;
  bool sameDtype;  // operand 0 is floating and of this step's dtype
};

// Rounds float values to what storing them in `dtype` and loading them back gives.
void roundTo(Dtype dtype, float* v, int64_t n) {
  switch (dtype) {
    case Dtype::Float32:
      return;
    case Dtype::Bool:
      for (int64_t i = 0; i < n; ++i) v[i] = v[i] != 0.0f ? 1.0f : 0.0f;
      return;
    default: {
      alignas(64) uint16_t half[kRun];
      storeRun<float>(dtype, reinterpret_cast<char*>(half), v, n);
      loadRun<float>(dtype, reinterpret_cast<const char*>(half), 1, n, v);
    }
  }
}

class FusedElementwise : public Primitive {
 public:
  explicit FusedElementwise(std::vector<Step> s) : steps_(std::move(s)) {}
  const char* name() const override { return "FusedElementwise"; }

  void eval(const std::vector<Array>& inputs, ArrayNode& out) override {
    Shape shape = out.shape.empty() ? Shape{1} : out.shape;
    const size_t n = inputs.size();
    std::vector<StridedView> views;
    views.reserve(n);
    // Which inputs an unfused step would have read as plain row-contiguous buffers.
    std::vector<bool> plain(n);
    for (size_t k = 0; k < n; ++k) {
      const ArrayNode& node = *inputs[k].node();
      views.push_back(viewOf(node, shape));
      plain[k] = node.rowContiguous();
    }
    Strides outStrides = rowMajorStrides(shape);
    std::vector<Strides*> all;
    for (auto& v : views) all.push_back(&v.strides);
    all.push_back(&outStrides);
    const int64_t total = shapeSize(shape);
    Array o = makeEvaluated(out.shape, out.dtype);
    if (total > 0) {
      collapseAxes(shape, all);
      run(shape, views, plain, outStrides, total, out.dtype, o.node()->bytes());
    }
    out.setContiguousData(o.node()->buffer);
  }

 private:
  std::vector<Step> steps_;

  void run(const Shape& shape, const std::vector<StridedView>& views, const std::vector<bool>& plain,
           const Strides& outStrides, int64_t total, Dtype outDtype, char* out) const {
    const size_t n = views.size(), s = steps_.size();
    std::vector<bool> plainInput(s);
    for (size_t j = 0; j < s; ++j) {
      const Step& step = steps_[j];
      const int first = step.operands.empty() ? 0 : step.operands[0];
      plainInput[j] = step.sameDtype && !step.operands.empty() && (first >= 0 || plain[size_t(-1 - first)]);
    }
    const int d = static_cast<int>(shape.size());
    const int64_t grain = 1 << 15;
    const int64_t chunks = (total + grain - 1) / grain;
    const int64_t outSize = int64_t(sizeOf(outDtype));
    backend::parallelFor(chunks, 1, [&](int64_t c0, int64_t c1) {
      std::vector<float> scratch((n + s) * kRun);
      std::vector<const float*> operands, source(n + s);
      std::vector<const char*> loaded(n, nullptr);
      std::vector<int64_t> filled(n, 0);
      std::vector<int64_t> idx(d, 0), off(n + 1);
      const int64_t begin = c0 * grain, end = std::min(total, c1 * grain);
      int64_t rem = begin;
      for (int a = d - 1; a >= 0; --a) {
        idx[a] = rem % shape[a];
        rem /= shape[a];
      }
      const int64_t inner = shape[d - 1];
      for (int64_t pos = begin; pos < end;) {
        for (size_t k = 0; k <= n; ++k) {
          const Strides& st = k < n ? views[k].strides : outStrides;
          int64_t o = 0;
          for (int a = 0; a < d; ++a) o += idx[a] * st[a];
          off[k] = o;
        }
        const int64_t len = std::min(inner - idx[d - 1], end - pos);
        for (int64_t r = 0; r < len; r += kRun) {
          const int64_t m = std::min(kRun, len - r);
          // Plain float32 runs are read in place and a float32 result is written in place; other
          // dtypes and strides go through the scratch runs.
          for (size_t k = 0; k < n; ++k) {
            const int64_t st = views[k].strides.back();
            const char* p = views[k].base + (off[k] + r * st) * int64_t(sizeOf(views[k].dtype));
            if (views[k].dtype == Dtype::Float32 && st == 1) {
              source[k] = reinterpret_cast<const float*>(p);
            } else if (st == 0 && loaded[k] == p && m <= filled[k]) {
              // A broadcast value already spread over the run (a scalar, a row's entry).
            } else {
              loaded[k] = p;
              filled[k] = m;
              loadRun<float>(views[k].dtype, p, st, m, &scratch[k * kRun]);
              source[k] = &scratch[k * kRun];
            }
          }
          char* target = out + (off[n] + r) * outSize;
          for (size_t j = 0; j < s; ++j) {
            const Step& step = steps_[j];
            operands.clear();
            for (int op : step.operands) operands.push_back(source[op >= 0 ? n + size_t(op) : size_t(-1 - op)]);
            const bool last = j + 1 == s;
            float* result =
                last && outDtype == Dtype::Float32 ? reinterpret_cast<float*>(target) : &scratch[(n + j) * kRun];
            step.primitive->applyFloat(operands.data(), result, m, step.dtype, plainInput[j]);
            if (!last) roundTo(step.dtype, result, m);
            source[n + j] = result;
          }
          if (outDtype != Dtype::Float32) storeRun<float>(outDtype, target, source[n + s - 1], m);
        }
        pos += len;
        idx[d - 1] += len;
        for (int a = d - 1; a > 0 && idx[a] >= shape[a]; --a) {
          idx[a] = 0;
          ++idx[a - 1];
        }
      }
    });
  }
};

// Dtypes a value inside a chain may have: the pass keeps it in float, rounded to its dtype.
bool interiorDtype(Dtype d) {
  return d == Dtype::Float32 || d == Dtype::BFloat16 || d == Dtype::Float16 || d == Dtype::Bool;
}

bool fusable(const ArrayNode& n) { return !n.evaluated && n.primitive && n.primitive->fusable(n); }

}  // namespace

// Rewrites the pending graph behind `roots` in place: each chain becomes one FusedElementwise node
// at its last operation. Interior nodes are fused only when nothing outside the chain holds them, so
// no value is computed twice and arrays the caller kept stay as they are. Not for a graph being
// traced: its backward pass needs every step.
size_t fuseElementwise(const std::vector<Array>& roots) {
  // Pending nodes in topological order (inputs first), with every consumer of each (once per input
  // slot, matching the references the slots hold).
  std::vector<std::shared_ptr<ArrayNode>> order;
  std::unordered_map<const ArrayNode*, std::vector<ArrayNode*>> consumers;
  std::unordered_map<const ArrayNode*, size_t> position;
  std::unordered_map<const ArrayNode*, bool> pinned;
  struct Frame {
    std::shared_ptr<ArrayNode> node;
    size_t next;
  };
  std::vector<Frame> stack;
  std::unordered_map<const ArrayNode*, bool> seen;
  for (const Array& root : roots) {
    if (root.isNull()) continue;
    pinned[root.node().get()] = true;
    if (root.node()->evaluated || seen.count(root.node().get())) continue;
    seen[root.node().get()] = true;
    stack.push_back({root.node(), 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.node->inputs.size()) {
        const std::shared_ptr<ArrayNode> in = f.node->inputs[f.next++];
        if (!in || in->evaluated) continue;
        consumers[in.get()].push_back(f.node.get());
        if (seen.count(in.get())) continue;
        seen[in.get()] = true;
        stack.push_back({in, 0});
        continue;
      }
      position[f.node.get()] = order.size();
      order.push_back(std::move(f.node));
      stack.pop_back();
    }
  }

  // Consumers before producers: a node joins the chain of its consumers when they all belong to one
  // chain; otherwise it starts a chain of its own. A node of a smaller shape than the chain's last
  // one (broadcast into it) is computed at every element of the pass: element-wise values do not
  // depend on where they are computed, and the pass saves its buffer and a trip through memory.
  std::unordered_map<const ArrayNode*, size_t> chainOf;
  std::vector<std::vector<ArrayNode*>> chains;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    ArrayNode* n = it->get();
    if (!fusable(*n)) continue;
    const auto& users = consumers[n];
    long join = -1;
    // One reference is `order`'s, the others are the consumers' input slots.
    const bool private_ = !pinned.count(n) && !users.empty() && size_t(it->use_count()) == users.size() + 1;
    if (private_ && interiorDtype(n->dtype)) {
      auto first = chainOf.find(users[0]);
      if (first != chainOf.end()) {
        join = long(first->second);
        for (ArrayNode* u : users) {
          auto c = chainOf.find(u);
          if (c == chainOf.end() || c->second != size_t(join)) {
            join = -1;
            break;
          }
        }
      }
      if (join >= 0 && chains[size_t(join)].size() >= kMaxSteps) join = -1;
    }
    if (join < 0) {
      join = long(chains.size());
      chains.emplace_back();
    }
    chains[size_t(join)].push_back(n);
    chainOf[n] = size_t(join);
  }

  size_t fused = 0;
  for (auto& chain : chains) {
    if (chain.size() < 2) continue;
    ArrayNode* root = chain.front();
    std::sort(chain.begin(), chain.end(), [&](ArrayNode* a, ArrayNode* b) { return position[a] < position[b]; });
    std::unordered_map<const ArrayNode*, int> stepOf;
    std::unordered_map<const ArrayNode*, int> externalOf;
    std::vector<std::shared_ptr<ArrayNode>> externals;
    std::vector<Step> steps;
    for (ArrayNode* m : chain) {
      const Dtype first = m->inputs.empty() ? m->dtype : m->inputs[0]->dtype;
      Step step{m->primitive, {}, m->dtype, isFloating(first) && first == m->dtype};
      for (const auto& in : m->inputs) {
        auto s = stepOf.find(in.get());
        if (s != stepOf.end()) {
          step.operands.push_back(s->second);
          continue;
        }
        auto e = externalOf.find(in.get());
        if (e == externalOf.end()) {
          e = externalOf.emplace(in.get(), int(externals.size())).first;
          externals.push_back(in);
        }
        step.operands.push_back(-1 - e->second);
      }
      stepOf[m] = int(steps.size());
      steps.push_back(std::move(step));
    }
    root->primitive = std::make_shared<FusedElementwise>(std::move(steps));
    root->inputs = std::move(externals);
    ++fused;
  }
  return fused;
}

}  // namespace detail

namespace {

std::string signature(const std::vector<Array>& inputs, bool shapeless) {
  std::string key;
  for (const Array& a : inputs) {
    if (a.isNull()) {
      key += "null;";
      continue;
    }
    key += dtypeName(a.dtype());
    if (!shapeless) {
      key += '[';
      for (auto d : a.shape()) key += std::to_string(d) + ',';
      key += ']';
    }
    key += ';';
  }
  return key;
}

}  // namespace

ArrayFunction compile(ArrayFunction fn, std::vector<CompileState> state, bool shapeless) {
  struct Cache {
    std::mutex mutex;
    std::map<std::string, size_t> traces;  // signature (inputs and state) -> number of calls
  };
  auto cache = std::make_shared<Cache>();
  return [fn = std::move(fn), state = std::move(state), shapeless, cache](const std::vector<Array>& inputs) {
    if (!detail::gCompileEnabled.load() || detail::tracing()) return fn(inputs);
    // The state as it enters the call is part of the signature, like the inputs.
    std::vector<Array> key = inputs;
    for (const CompileState& s : state) {
      std::vector<Array> arrays = s();
      key.insert(key.end(), arrays.begin(), arrays.end());
    }
    {
      std::lock_guard<std::mutex> lock(cache->mutex);
      ++cache->traces[signature(key, shapeless)];
    }
    key.clear();
    std::vector<Array> outputs = fn(inputs);
    // The state the call leaves behind is fused along with the outputs.
    std::vector<Array> roots = outputs;
    for (const CompileState& s : state) {
      std::vector<Array> arrays = s();
      roots.insert(roots.end(), arrays.begin(), arrays.end());
    }
    detail::fuseElementwise(roots);
    return outputs;
  };
}

ArrayFunction compile(ArrayFunction fn, bool shapeless) { return compile(std::move(fn), {}, shapeless); }

void disableCompile() { detail::gCompileEnabled.store(false); }
void enableCompile() { detail::gCompileEnabled.store(true); }

}  // namespace tensor
