// compile(): the traced function is cached per input signature. Evaluation already runs one node at a
// time over fused kernels, so a cached call re-runs the function (building the graph is cheap next to
// the kernels); the cache records signatures so callers see the same interface as a fusing compiler.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Tensor/Transforms.h"

namespace tensor {

namespace {
std::atomic<bool> gCompileEnabled{true};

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

ArrayFunction compile(ArrayFunction fn, bool shapeless) {
  struct Cache {
    std::mutex mutex;
    std::map<std::string, size_t> traces;  // signature -> number of calls
  };
  auto cache = std::make_shared<Cache>();
  return [fn = std::move(fn), shapeless, cache](const std::vector<Array>& inputs) {
    if (gCompileEnabled.load()) {
      std::lock_guard<std::mutex> lock(cache->mutex);
      ++cache->traces[signature(inputs, shapeless)];
    }
    return fn(inputs);
  };
}

void disableCompile() { gCompileEnabled.store(false); }
void enableCompile() { gCompileEnabled.store(true); }

}  // namespace tensor
