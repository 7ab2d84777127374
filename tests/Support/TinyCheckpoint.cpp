#include "tests/Support/TinyCheckpoint.h"

#include "Tensor/Ops.h"

namespace testsupport {

using tensor::Array;

Array storePacked(Weights& stored, const std::string& key, const Array& weight, int groupSize, int bits,
                  std::optional<tensor::Dtype> scalesDtype) {
  const tensor::QuantizedWeight q = tensor::quantize(weight, groupSize, bits);
  const std::string base = key.substr(0, key.size() - std::string("weight").size());
  const Array scales = scalesDtype ? tensor::astype(q.scales, *scalesDtype) : q.scales;
  const Array biases = scalesDtype ? tensor::astype(q.biases, *scalesDtype) : q.biases;
  stored[base + "weight"] = q.weight;
  stored[base + "scales"] = scales;
  stored[base + "biases"] = biases;
  return tensor::dequantize(q.weight, scales, biases, groupSize, bits);
}

Weights storedWeights(Weights& floats, const CheckpointStorage& storage,
                      const std::function<bool(const std::string& key)>& packs) {
  Weights stored;
  for (auto& [key, a] : floats) {
    const std::string name = storage.keyPrefix + key;
    if (storage.bits && packs(key)) {
      a = storePacked(stored, name, a, storage.groupSize, *storage.bits);
      a.eval();
    } else if (storage.bf16) {
      stored[name] = tensor::astype(a, tensor::bfloat16);
      a = tensor::astype(stored[name], tensor::float32);
      a.eval();
    } else {
      stored[name] = a;
    }
  }
  return stored;
}

float maxAbsDiff(const Array& a, const Array& b) {
  return tensor::max(tensor::abs(tensor::astype(a, tensor::float32) - tensor::astype(b, tensor::float32)))
      .item<float>();
}

float maxAbs(const Array& a) { return tensor::max(tensor::abs(tensor::astype(a, tensor::float32))).item<float>(); }

}  // namespace testsupport
