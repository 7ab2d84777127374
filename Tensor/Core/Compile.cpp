// compile(): runs the function, then rewrites the graph it returned so that chains of element-wise
// operations computed in float (unary, binary, casts, selects over broadcast operands and scalar
// constants) run as one pass over memory into one output buffer. Every step rounds to its own dtype
// and takes the same numeric path as it would unfused, so the fused values equal the unfused ones
// bit for bit.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Core/Elementwise.h"
#include "Tensor/Core/Primitive.h"
#include "Tensor/Transforms.h"

namespace tensor {

namespace detail {
namespace {

std::atomic<bool> gCompileEnabled{true};

// Longest chain one pass runs; longer chains are cut into several passes.
constexpr size_t kMaxSteps = 64;
// Most operands of one step (a select has three).
constexpr size_t kMaxOperands = 3;
// Elements per block: every step runs over one block before the next block starts, so the block's
// operands and intermediate values stay in the first-level cache across the whole chain.
constexpr int64_t kBlock = 1024;

struct Step {
  std::shared_ptr<Primitive> primitive;
  std::vector<int> operands;  // >= 0: an earlier step; < 0: external input -1 - k
  Dtype dtype;
  bool sameDtype;     // operand 0 is floating and of this step's dtype
  bool lane = false;  // one of the register operations (laneOp)
  backend::LaneOp laneOp{};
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
      for (int64_t i = 0; i < n; i += kRun) {
        const int64_t m = std::min(kRun, n - i);
        storeRun<float>(dtype, reinterpret_cast<char*>(half), v + i, m);
        loadRun<float>(dtype, reinterpret_cast<const char*>(half), 1, m, v + i);
      }
    }
  }
}

class FusedElementwise : public Primitive {
 public:
  explicit FusedElementwise(std::vector<Step> s) : steps_(std::move(s)) { plan(); }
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
  // Steps [first, last] run as one unit: a single step through applyFloat, or a run of register
  // operations in which each step after the first reads its predecessor, which nothing else reads.
  struct Unit {
    size_t first, last;
    bool lanes;
  };

  std::vector<Step> steps_;
  std::vector<Unit> units_;
  std::vector<int> slot_;  // scratch block holding each unit's result, by its last step
  int slotCount_ = 0;

  void plan() {
    const size_t s = steps_.size();
    std::vector<size_t> lastUse(s, s), uses(s, 0);
    for (size_t j = 0; j < s; ++j)
      for (int op : steps_[j].operands)
        if (op >= 0) {
          lastUse[size_t(op)] = j;
          ++uses[size_t(op)];
        }
    const bool lanes = backend::lanePrograms();
    for (size_t j = 0; j < s; ++j) {
      const Step& step = steps_[j];
      const bool extends = lanes && step.lane && !units_.empty() && units_.back().lanes &&
                           units_.back().last + 1 == j && lastUse[j - 1] == j &&
                           uses[j - 1] == size_t(std::count(step.operands.begin(), step.operands.end(), int(j - 1)));
      if (extends)
        units_.back().last = j;
      else
        units_.push_back({j, j, lanes && step.lane});
    }
    // A unit's result takes a free block; the blocks of the values it read for the last time are
    // freed after it, so no unit writes over what it reads.
    std::vector<int> freeSlots;
    slot_.assign(s, -1);
    for (const Unit& u : units_) {
      if (freeSlots.empty()) {
        slot_[u.last] = slotCount_++;
      } else {
        slot_[u.last] = freeSlots.back();
        freeSlots.pop_back();
      }
      for (size_t j = u.first; j <= u.last; ++j)
        for (int op : steps_[j].operands)
          if (op >= 0 && size_t(op) < u.first && lastUse[size_t(op)] <= u.last &&
              std::find(freeSlots.begin(), freeSlots.end(), slot_[size_t(op)]) == freeSlots.end())
            freeSlots.push_back(slot_[size_t(op)]);
    }
  }

  void run(const Shape& shape, const std::vector<StridedView>& views, const std::vector<bool>& plain,
           const Strides& outStrides, int64_t total, Dtype outDtype, char* out) const {
    const size_t n = views.size(), s = steps_.size();
    std::vector<char> plainInput(s);
    for (size_t j = 0; j < s; ++j) {
      const Step& step = steps_[j];
      const int first = step.operands.empty() ? 0 : step.operands[0];
      plainInput[j] = step.sameDtype && !step.operands.empty() && (first >= 0 || plain[size_t(-1 - first)]);
    }
    const int d = static_cast<int>(shape.size());
    const int64_t grain = 1 << 15;
    const int64_t chunks = (total + grain - 1) / grain;
    const int64_t outSize = int64_t(sizeOf(outDtype));
    const bool floatOut = outDtype == Dtype::Float32;
    std::vector<char> single(n);
    for (size_t k = 0; k < n; ++k)
      single[k] = std::all_of(views[k].strides.begin(), views[k].strides.end(), [](int64_t st) { return st == 0; });
    backend::parallelFor(chunks, 1, [&](int64_t c0, int64_t c1) {
      // One block per input that is not read in place, one per live intermediate value.
      const size_t blocks = n + size_t(slotCount_);
      std::vector<float> storage(blocks * size_t(kBlock) + 16);
      float* scratch = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(storage.data()) + 63) & ~uintptr_t(63));
      float* slots = scratch + n * size_t(kBlock);
      // source[k]: input k's values for the block; value[j]: step j's.
      std::vector<const float*> source(n), value(s);
      std::vector<backend::LaneStep> program(s);
      std::vector<const char*> loaded(n, nullptr);
      std::vector<int64_t> filled(n, 0), idx(d, 0), off(n + 1);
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
        for (int64_t r = 0; r < len; r += kBlock) {
          const int64_t m = std::min(kBlock, len - r);
          // Plain float32 inputs are read in place and a float32 result is written in place; other
          // dtypes and strides go through the scratch blocks.
          for (size_t k = 0; k < n; ++k) {
            const int64_t st = views[k].strides.back();
            const char* p = views[k].base + (off[k] + r * st) * int64_t(sizeOf(views[k].dtype));
            if (views[k].dtype == Dtype::Float32 && st == 1) {
              source[k] = reinterpret_cast<const float*>(p);
            } else if (st == 0 && loaded[k] == p && m <= filled[k]) {
              // A broadcast value already spread over the block (a scalar, a row's entry).
            } else {
              loaded[k] = p;
              filled[k] = m;
              float* to = scratch + k * size_t(kBlock);
              loadRun<float>(views[k].dtype, p, st, m, to);
              source[k] = to;
            }
          }
          char* target = out + (off[n] + r) * outSize;
          // The steps run from cache; meanwhile the next block of every contiguous input and of
          // the output is fetched, so memory stays busy while the arithmetic runs.
          if (r + kBlock < len) {
            const int64_t ahead = std::min(kBlock, len - r - kBlock);
            for (size_t k = 0; k < n; ++k)
              if (views[k].strides.back() == 1) {
                const int64_t es = int64_t(sizeOf(views[k].dtype));
                const char* p = views[k].base + (off[k] + r + kBlock) * es;
                for (int64_t b = 0; b < ahead * es; b += 64) __builtin_prefetch(p + b, 0, 3);
              }
            for (int64_t b = 0; b < ahead * outSize; b += 64) __builtin_prefetch(target + kBlock * outSize + b, 1, 3);
          }
          const float* operands[kMaxOperands];
          for (const Unit& u : units_) {
            const bool last = u.last + 1 == s;
            float* result =
                last && floatOut ? reinterpret_cast<float*>(target) : slots + size_t(slot_[u.last]) * size_t(kBlock);
            if (u.lanes) {
              for (size_t j = u.first; j <= u.last; ++j) {
                const Step& step = steps_[j];
                backend::LaneStep& l = program[j - u.first];
                l.op = step.laneOp;
                const float* ab[2] = {nullptr, nullptr};
                bool scalar[2] = {false, false};
                for (size_t i = 0; i < step.operands.size(); ++i) {
                  const int op = step.operands[i];
                  if (j == u.first || op != int(j - 1)) {
                    ab[i] = op >= 0 ? value[size_t(op)] : source[size_t(-1 - op)];
                    // A single value (all strides 0) is broadcast in a register.
                    scalar[i] = op < 0 && single[size_t(-1 - op)];
                  }
                }
                l.a = ab[0];
                l.b = ab[1];
                l.aScalar = scalar[0];
                l.bScalar = scalar[1];
              }
              backend::laneProgram(program.data(), int(u.last - u.first + 1), m, result);
            } else {
              const Step& step = steps_[u.first];
              for (size_t i = 0; i < step.operands.size(); ++i) {
                const int op = step.operands[i];
                operands[i] = op >= 0 ? value[size_t(op)] : source[size_t(-1 - op)];
              }
              step.primitive->applyFloat(operands, result, m, step.dtype, plainInput[u.first] != 0);
              if (!last) roundTo(step.dtype, result, m);
            }
            value[u.last] = result;
          }
          if (!floatOut) storeRun<float>(outDtype, target, value[s - 1], m);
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

bool fusable(const ArrayNode& n) {
  return !n.evaluated && n.primitive && n.inputs.size() <= kMaxOperands && n.primitive->fusable(n);
}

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
      step.lane = m->primitive->laneOp(*m, step.laneOp);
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
